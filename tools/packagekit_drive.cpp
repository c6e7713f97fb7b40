// Drives the application's own PackageKit client against a running daemon and writes down what happened:
//
//   lirvex_packagekit_drive BUS_ADDRESS RECORD_JSON packages NAME...
//   lirvex_packagekit_drive BUS_ADDRESS RECORD_JSON files PATH...
//
// Standard output gets one JSON line per progress step the client reports ({"phase","percent"}) and a last line
// {"ok", "kind", "message", "rising"}. RECORD_JSON gets every signal the daemon sent meanwhile, in order and timed
// ({"signals": [{"ms", "path", "member", ...the Status, Percentage and error values}]}), for the fake daemon of the
// tests to replay. Exit status 0 when the install succeeded and the bar only rose.
#include "platform/linux/packagekit_installer.h"
#include "util/json.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<util::OrderedJson> signals;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
               GVariant* parameters, gpointer data) {
  auto* r = static_cast<Recorder*>(data);
  util::OrderedJson s;
  s["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r->start).count();
  s["path"] = path;
  s["member"] = member;
  if (g_str_equal(member, "PropertiesChanged") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    guint value = 0;
    if (g_variant_lookup(changed, "Status", "u", &value)) s["Status"] = value;
    if (g_variant_lookup(changed, "Percentage", "u", &value)) s["Percentage"] = value;
    if (g_variant_lookup(changed, "Role", "u", &value)) s["Role"] = value;
    g_variant_unref(changed);
  } else if (g_str_equal(member, "ErrorCode") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint code = 0;
    const gchar* details = nullptr;
    g_variant_get(parameters, "(u&s)", &code, &details);
    s["code"] = code;
    s["details"] = details;
  } else if (g_str_equal(member, "Finished") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint exit = 0, runtime = 0;
    g_variant_get(parameters, "(uu)", &exit, &runtime);
    s["exit"] = exit;
  } else if (g_str_equal(member, "Package") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uss)"))) {
    guint info = 0;
    const gchar *id = nullptr, *summary = nullptr;
    g_variant_get(parameters, "(u&s&s)", &info, &id, &summary);
    s["info"] = info;
    s["id"] = id;
  } else {
    return;  // the rest tells nothing about progress
  }
  std::lock_guard lock(r->mutex);
  r->signals.push_back(std::move(s));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s BUS_ADDRESS RECORD_JSON packages|files ITEM...\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1], record = argv[2], road = argv[3];
  std::vector<std::string> items(argv + 4, argv + argc);

  // The recorder listens on a connection and main context of its own, on its own thread.
  Recorder recorder;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread listener([&] {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      std::fprintf(stderr, "recorder: %s\n", error ? error->message : "no bus");
      g_clear_error(&error);
    } else {
      g_dbus_connection_signal_subscribe(bus, "org.freedesktop.PackageKit", nullptr, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &recorder, nullptr);
    }
    g_main_loop_run(loop);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
  });

  std::vector<platform::InstallStep> steps;
  auto progress = [&](const platform::InstallStep& step) {
    steps.push_back(step);
    std::printf("{\"phase\":\"%s\",\"percent\":%d}\n", platform::phase_name(step.phase), step.percent);
    std::fflush(stdout);
  };
  platform::linux_packagekit::PackageKitInstaller installer(address);
  platform::InstallResult result;
  if (road == "files") {
    std::vector<std::filesystem::path> files(items.begin(), items.end());
    result = installer.install_files(files, progress);
  } else {
    result = installer.install_packages(items, progress);
  }

  // Late signals of the last transaction still arrive; a moment is enough for a recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  g_main_loop_quit(loop);
  listener.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);

  bool rising = true;
  for (size_t i = 1; i < steps.size(); ++i) rising = rising && steps[i].percent >= steps[i - 1].percent;
  util::OrderedJson last;
  last["ok"] = result.ok();
  last["kind"] = static_cast<int>(result.error_kind());
  last["message"] = result.ok() ? std::string() : std::string(result.error());
  last["rising"] = rising;
  std::printf("%s\n", util::json_dump(last).c_str());
  util::OrderedJson out;
  {
    std::lock_guard lock(recorder.mutex);
    out["signals"] = recorder.signals;
  }
  std::ofstream(record) << util::json_dump(out) << "\n";
  return result.ok() && rising ? 0 : 1;
}
