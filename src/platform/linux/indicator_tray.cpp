/*
 * Puts an icon with a menu on the desktop's tray and routes menu clicks back to the owner's
 * callback. create() keeps the icon description as a member, writes its picture to disk, builds
 * one menu entry per item and hands both to the indicator. The entries hold a pointer to that
 * member, so this object must outlive the menu. Clicks are matched by the id stored on each entry,
 * not by its label.
 */
#include "platform/linux/indicator_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include "util/atomic_file.h"
#include "util/log.h"

#include <system_error>

namespace platform::gtk {

namespace {

// True when some program on the session bus shows status-notifier items.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Asks the bus itself whether the name has an owner, which does not start a watcher. The wait is
  // limited to two seconds, and a failed call counts as no host.
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!owner) return false;
  gboolean has = FALSE;
  g_variant_get(owner, "(b)", &has);
  g_variant_unref(owner);
  return has;
}

void on_item(GtkMenuItem* item, gpointer data) {
  auto* icon = static_cast<platform::TrayIcon*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lirvex-item-id"));
  if (id && icon->on_menu) icon->on_menu(id);
}

}  // namespace

IndicatorTray::IndicatorTray(std::string id, std::filesystem::path icon_dir)
    : id_(std::move(id)), icon_dir_(std::move(icon_dir)) {}

util::Status IndicatorTray::create(platform::TrayIcon icon) {
  icon_ = std::move(icon);
  std::error_code ec;
  // The error is not checked here, since a folder that could not be made shows up as a failed
  // write just below.
  std::filesystem::create_directories(icon_dir_, ec);
  std::filesystem::path png = icon_dir_ / "lirvex-tray.png";
  if (auto written = util::replace_file_atomically(png, icon_.png); !written) {
    return util::err("could not write the tray icon to " + png.string());
  }

  GtkWidget* menu = gtk_menu_new();
  if (!menu) return util::err("could not create the tray menu");
  for (const auto& item : icon_.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    if (!entry) return util::err("could not create the tray item " + item.id);
    // The entry owns its copy of the id, and g_free releases it along with the entry.
    g_object_set_data_full(G_OBJECT(entry), "lirvex-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item), &icon_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The indicator takes its icon by name or path, which is why the picture had to be written to a
  // file first.
  AppIndicator* indicator =
      app_indicator_new(id_.c_str(), png.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return util::err("could not create the tray icon");
  app_indicator_set_title(indicator, "Lirvex");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator starts out passive, which hides it.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop

  // Status-notifier items report no plain clicks; the menu's "Show Lirvex" does that job.
  if (!tray_host_present()) {
    util::log::write("tray", "no tray host on this desktop; the icon stays hidden");
  }
  // A missing tray host is logged but still counts as success.
  return {};
}

}  // namespace platform::gtk
