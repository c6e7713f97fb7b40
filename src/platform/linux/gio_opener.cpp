#include "platform/linux/gio_opener.h"

#include <gio/gio.h>

#include <memory>

namespace platform::gtk {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// xdg-open with the address as its one argument: no shell ever reads it.
util::Status xdg_open(const std::string& target) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    return util::err(error ? error->message : "could not start xdg-open");
  }
  return {};
}

util::Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::unique_ptr<GError, ErrorFree> owned(error);
  std::string gio_error = error ? error->message : "no handler";
  if (xdg_open(uri).ok()) return {};
  return util::err(gio_error);
}

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace


util::Status GioOpener::open_url(const std::string& url) { return launch_uri(url); }

util::Status GioOpener::open_path(const std::filesystem::path& path) {
  std::string uri = file_uri(path);
  if (uri.empty()) return util::err("not a valid path: " + path.string());
  return launch_uri(uri);
}

util::Status GioOpener::reveal(const std::filesystem::path& path) {
  std::string uri = file_uri(path);
  if (uri.empty()) return util::err("not a valid path: " + path.string());
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (result) {
      g_variant_unref(result);
      return {};
    }
  }
  if (error) g_error_free(error);
  // No file manager on the bus: open the folder that holds the file.
  return open_path(path.parent_path());
}

}  // namespace platform::gtk
