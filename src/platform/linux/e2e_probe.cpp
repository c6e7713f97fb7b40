/*
 * Checks the page bridge from inside the loaded page when LIRVEX_E2E_PROBE is set to a non-empty
 * value, and prints the outcome to standard error. Control runs through a chain of callbacks: the
 * first load starts the subscribing script, its completion emits the test event and starts the
 * reporting script, and that one's completion prints the result. A single heap-allocated Probe is
 * passed along the chain as user data and freed at its end.
 */
#include "platform/linux/e2e_probe.h"

#include "platform/linux/web_window.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace platform::gtk {

namespace {

// Phase one subscribes to an event; the native side then emits it; phase two reports everything.
constexpr const char* kSubscribe = R"JS(
  window.__lirvexProbe = { events: [] };
  window.__lirvexProbe.unlisten = window.__LIRVEX_IPC__.listen('lirvex-e2e-ping', (p) => window.__lirvexProbe.events.push(p));
  return true;
)JS";

// Runs as the body of an async function, so it may use await and return. settle() turns a rejected
// call into an `err` entry, so expected refusals are recorded instead of ending the report. The
// event is polled for about one second (50 waits of 20 ms), since it may arrive after this script
// starts.
constexpr const char* kReport = R"JS(
  const ipc = window.__LIRVEX_IPC__;
  const out = { bridge: typeof ipc };
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  out.version = await settle(ipc.invoke('get_app_version', {}));
  out.session = await settle(ipc.invoke('get_session', {}));
  out.onboardingDone = await settle(ipc.invoke('get_desktop_onboarding_done', {}));
  out.unknown = await settle(ipc.invoke('Get_app_version', {}));
  out.badArgs = await settle(ipc.invoke('search_vault', { query: 'q', mode: 'keyword', topK: '10' }));
  out.aclRefused = await settle(ipc.invoke('plugin:window|set_title', { value: 'x' }));
  out.aclAllowed = await settle(ipc.invoke('plugin:app|version', {}));
  out.shellFile = await settle(ipc.invoke('plugin:shell|open', { path: 'file:///etc/passwd' }));
  out.importLink = await settle(ipc.invoke('import_web_url', { url: 'http://localhost:9/page' }));
  for (let i = 0; i < 50 && window.__lirvexProbe.events.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
  out.events = window.__lirvexProbe.events;
  window.__lirvexProbe.unlisten();
  try { eval('1'); out.evalBlocked = false; } catch (e) { out.evalBlocked = true; }
  // The desktop's dark preference may arrive a moment after the page (the portal answers asynchronously).
  const dark = () => matchMedia('(prefers-color-scheme: dark)').matches;
  for (let i = 0; i < 100 && !dark(); i++) await new Promise((r) => setTimeout(r, 20));
  out.prefersDark = dark();
  out.theme = document.documentElement.getAttribute('data-theme');
  // A copy after an await, as the screens make them: no user gesture is left by then.
  out.clipboard = await settle(navigator.clipboard.writeText('lirvex clipboard probe').then(() => navigator.clipboard.readText()));
  out.origin = location.origin;
  out.title = document.title;
  return JSON.stringify(out);
)JS";

// The window is borrowed and must outlive the chain.
struct Probe {
  WebWindow* window;
};

void report_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    gchar* text = jsc_value_to_string(value);
    std::fprintf(stderr, "[e2e] probe %s\n", text);
    g_free(text);
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "[e2e] probe failed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }
  // Both outcomes end here, so this is the one place that frees the Probe.
  delete probe;
}

void subscribed(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value) g_object_unref(value);
  // The text mixes a quote, a backslash, a closing script tag and a template placeholder, so
  // escaping mistakes on the way to the page would show up in the reported events.
  probe->window->emit("lirvex-e2e-ping", R"({"text":"quote \" backslash \\ </script> ${x}","n":1})");
  webkit_web_view_call_async_javascript_function(probe->window->web_view(), kReport, -1, nullptr, nullptr, nullptr,
                                                 nullptr, report_done, probe);
}

}  // namespace

// start() calls this before load(), so the callback is registered by the time the first page
// finishes.
void attach_e2e_probe(WebWindow& window) {
  const char* mode = std::getenv("LIRVEX_E2E_PROBE");
  if (!mode || !*mode) return;
  window.on_first_load([&window] {
    auto* probe = new Probe{&window};
    // The length -1 marks a null-terminated script, and the null world name selects the page's own
    // script world, where the bridge object is visible.
    webkit_web_view_call_async_javascript_function(window.web_view(), kSubscribe, -1, nullptr, nullptr, nullptr,
                                                   nullptr, subscribed, probe);
  });
}

}  // namespace platform::gtk
