// platform::DesktopShell: the desktop layer (GTK, WebKitGTK, the tray indicator) as the application sees it.
// It lives in a module of its own that only the desktop mode loads, so the MCP mode never maps those
// libraries. The module offers objects with callbacks; the application wires them.
#pragma once

#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "platform/opener.h"
#include "platform/package_installer.h"
#include "platform/tray_host.h"
#include "platform/window.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One message from a page: its text, the address of the page that sent it and the window's label. `reply` is
// called exactly once, maybe later and on another thread.
using PageMessageHandler = std::function<void(std::string_view message, std::string_view page_uri,
                                              std::string_view window, std::function<void(std::string)> reply)>;

// The "main" window with its web view.
class DesktopWindow : public Window, public EventSink {
 public:
  // Called on a close request instead of closing.
  virtual void on_close_request(std::function<void()> fn) = 0;
  // Called once when the first page has finished loading.
  virtual void on_first_load(std::function<void()> fn) = 0;
  // Shows the window and loads the start page.
  virtual void load() = 0;
  // The toolkit's web view (WebKitWebView*), for tests that drive the page.
  virtual void* native_web_view() = 0;
};

// A file of the front end as the page scheme serves it.
struct PageAsset {
  std::string body;
  std::string content_type;
  std::string csp;  // the page's Content-Security-Policy; empty for files that are no page
};

struct WindowSetup {
  std::string label;                           // given to the message handler
  std::string title;
  int width = 1200, height = 800;
  int min_width = 900, min_height = 600;
  std::string_view icon_png;                   // referenced in place
  std::string start_address;                   // on the page origin
  std::string_view bridge_js;                  // injected into the page origin's top frame
  std::function<util::Result<PageAsset>(std::string_view path)> asset;  // the page scheme's files
  std::shared_ptr<Opener> opener;              // external links the user followed
  PageMessageHandler on_message;
};

// Command lines of the single-instance application, on the main thread: the first one of this process, then
// those that later launches hand over.
struct LaunchCallbacks {
  std::function<void(const std::vector<std::string>& args)> first;
  std::function<void(const std::vector<std::string>& args)> later;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Records the calling thread as the one every toolkit call happens on (before run).
  virtual void mark_main_thread() = 0;
  // Runs the single-instance application named `app_id` until it ends; returns the exit status. A later
  // launch hands its command line to the running instance and returns.
  virtual int run(const std::string& app_id, int argc, char** argv, LaunchCallbacks callbacks) = 0;

  // These are called from the launch callbacks, once the application runs.
  virtual std::shared_ptr<Opener> make_opener() = 0;
  // The desktop's keyring (the Secret Service).
  virtual std::shared_ptr<CredentialStore> make_credential_store() = 0;
  // The system's package manager (PackageKit on the system bus).
  virtual std::shared_ptr<PackageInstaller> make_package_installer() = 0;
  // `parent` answers the window the pickers belong to (may answer null).
  virtual std::shared_ptr<Dialogs> make_dialogs(std::function<DesktopWindow*()> parent) = 0;
  virtual std::shared_ptr<DesktopWindow> make_window(WindowSetup setup) = 0;
  // `id` names the item on the bus; the icon's picture is kept in the user's cache folder.
  virtual std::unique_ptr<TrayHost> make_tray(const std::string& id) = 0;
};

// The module's one exported function returns its shell (owned by the module, alive until the process ends) to a
// caller of its own build (util/private_module.h).
inline constexpr const char* kDesktopModuleFile = "liblirvex_desktop_gtk.so";
inline constexpr const char* kDesktopModuleEntry = "lirvex_desktop_shell_for_build";

}  // namespace platform
