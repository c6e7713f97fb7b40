/*
 * Remembers one thread's id and compares callers against it, so that work handed in either runs at
 * once on that thread or is queued to GLib's default main context.
 */
#include "platform/linux/main_thread.h"

#include <glib.h>

#include <thread>

namespace platform::gtk {

namespace {
// Process-wide because GTK's main thread is one per process.
std::thread::id g_main_thread;

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Default priority, not idle, keeps queued work from waiting behind redraws; `destroy` frees the
  // copy afterwards.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
}

}  // namespace platform::gtk
