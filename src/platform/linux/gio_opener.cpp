#include "platform/linux/gio_opener.h"

#include "util/log.h"
#include "util/path_text.h"
#include "util/process.h"

#include <gio/gio.h>

#include <cctype>
#include <filesystem>
#include <memory>

namespace platform::gtk {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// The sentence people read when nothing opened `target`, by what it is; the opener's own words (a program's
// usage text, a list of methods it tried) go to the log instead, with the target's query left out (a sign-in
// address carries its state there).
util::Error not_opened(const std::string& target, std::string detail) {
  const std::string shown = target.substr(0, target.find('?'));
  if (shown != target) {
    for (size_t at = detail.find(target); at != std::string::npos; at = detail.find(target, at + shown.size()))
      detail.replace(at, target.size(), shown);
  }
  util::log::write("opener", "nothing opened " + shown + ": " + detail);
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    return util::err("No web browser opened the page. Choose a default web browser in your system settings, then try again.",
                     util::ErrorKind::not_found);
  }
  if (target.rfind("mailto:", 0) == 0) {
    return util::err("No e-mail program opened the link. Choose a default e-mail program in your system settings, then try again.",
                     util::ErrorKind::not_found);
  }
  if (target.rfind("file:", 0) == 0) {
    gchar* path = g_filename_from_uri(target.c_str(), nullptr, nullptr);
    std::error_code ec;
    const bool folder = path && std::filesystem::is_directory(path, ec);
    g_free(path);
    return util::err(folder ? "No file manager opened the folder. Install one, or open the folder yourself."
                            : "No program on this computer opens this kind of file. Install one, or open the file yourself.",
                     util::ErrorKind::not_found);
  }
  return util::err("No program on this computer opens this link.", util::ErrorKind::not_found);
}

// xdg-open with the address as its one argument (no shell ever reads it), waited for: its exit status says
// whether anything opened. A handler it starts inherits its streams, so they are read only until it ends.
util::Status xdg_open(const std::string& target) {
  auto r = util::process::run({"xdg-open", target}, util::process::Streams::launcher);
  if (!r.ok()) return not_opened(target, "could not start xdg-open: " + r.error());
  if (r->success()) return {};
  std::string text = util::lossy_utf8(r->err);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (!text.empty()) return not_opened(target, text);
  if (!r->exited) return not_opened(target, "xdg-open was stopped");
  return not_opened(target, "xdg-open ended with exit status " + std::to_string(r->exit_code));
}

util::Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::unique_ptr<GError, ErrorFree> owned(error);
  std::string gio_error = error ? error->message : "no handler";
  if (!util::process::find_program("xdg-open")) return not_opened(uri, gio_error);
  return xdg_open(uri);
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
