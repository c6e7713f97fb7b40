// The desktop module's entry: the single-instance GTK application and the factories of its window, tray,
// pickers, opener, keyring and package installer. Exported as one C function; everything else in the module
// stays hidden.
#include "platform/desktop_shell.h"
#include "util/build_identity.h"
#include "platform/linux/gio_opener.h"
#include "platform/linux/gtk_dialogs.h"
#include "platform/linux/indicator_tray.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/packagekit_installer.h"
#include "platform/linux/secret_credential_store.h"
#include "platform/linux/web_window.h"

#include <gtk/gtk.h>

namespace platform::gtk {

namespace {

// The vector copies the strings, so the array GLib allocated can be freed at once. The program
// name stays in as the first element.
std::vector<std::string> arguments(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

class GtkShell : public platform::DesktopShell {
 public:
  // The qualified name reaches the free function; unqualified, the method would call itself.
  void mark_main_thread() override { platform::gtk::mark_main_thread(); }

  int run(const std::string& app_id, int argc, char** argv, platform::LaunchCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    // With this flag, a second launch under the same id sends its arguments to the process already
    // running, so on_command_line sees the first launch and the later ones alike.
    application_ = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
    return g_application_run(G_APPLICATION(application_), argc, argv);
  }

  std::shared_ptr<platform::Opener> make_opener() override { return std::make_shared<GioOpener>(); }

  std::shared_ptr<platform::CredentialStore> make_credential_store() override {
    return std::make_shared<platform::linux_secret::SecretCredentialStore>();
  }

  std::shared_ptr<platform::PackageInstaller> make_package_installer() override {
    return std::make_shared<platform::linux_packagekit::PackageKitInstaller>();
  }

  std::shared_ptr<platform::Dialogs> make_dialogs(std::function<platform::DesktopWindow*()> parent) override {
    // The parent is looked up each time a dialog opens, not when the factory runs, so the window
    // may be created later or be absent.
    return std::make_shared<GtkDialogs>([parent = std::move(parent)]() -> GtkWindow* {
      // Every DesktopWindow comes from make_window below.
      auto* window = static_cast<WebWindow*>(parent ? parent() : nullptr);
      return window ? window->gtk_window() : nullptr;
    });
  }

  std::shared_ptr<platform::DesktopWindow> make_window(platform::WindowSetup setup) override {
    // The application is null until run() has created it, so windows belong in or after the launch
    // callbacks.
    return std::make_shared<WebWindow>(application_, std::move(setup));
  }

  std::unique_ptr<platform::TrayHost> make_tray(const std::string& id) override {
    return std::make_unique<IndicatorTray>(id, std::filesystem::path(g_get_user_cache_dir()) / "lirvex");
  }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::vector<std::string> args = arguments(command_line);
    // The first command line goes to `first`, and those after it to `later`.
    auto& callback = self->started_ ? self->callbacks_.later : self->callbacks_.first;
    // Set before the callback runs, so a launch handled while `first` is still busy already counts
    // as a later one.
    self->started_ = true;
    if (callback) callback(args);
    // Becomes the exit status of the process that was launched.
    return 0;
  }

  GtkApplication* application_ = nullptr;
  platform::LaunchCallbacks callbacks_;
  bool started_ = false;
};

}  // namespace

}  // namespace platform::gtk

extern "C" __attribute__((visibility("default"))) const void* lirvex_desktop_shell_for_build(const char* build) {
  // C++ objects cross this boundary, so a module from a different build answers null instead of a
  // shell whose layout may not match.
  if (!util::same_build(build)) return nullptr;
  static auto* shell = new platform::gtk::GtkShell();  // lives until the process ends
  // Converted to the base class before it becomes a void pointer; the caller must cast back to
  // DesktopShell and no other type.
  return static_cast<platform::DesktopShell*>(shell);
}
