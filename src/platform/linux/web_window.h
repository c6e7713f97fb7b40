// platform::gtk::WebWindow: the "main" window with its web view. Serves the embedded front end from the
// page scheme, injects the bridge, hands page messages to the IPC handler, keeps navigation on the page
// origin and delivers events and dropped files to the page.
#pragma once

#include "app/ipc.h"
#include "config/context.h"
#include "platform/events.h"
#include "platform/opener.h"
#include "platform/window.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::gtk {

class WebWindow : public platform::Window, public platform::EventSink {
 public:
  WebWindow(GtkApplication* application, const config::AppContext& context, std::shared_ptr<platform::Opener> opener);
  ~WebWindow() override;

  // The handler of page messages; set before load().
  void set_ipc(app::IpcHandler* ipc) { ipc_ = ipc; }
  // Called on a close request instead of closing.
  void on_close_request(std::function<void()> fn) { on_close_ = std::move(fn); }
  // Called once when the first page has finished loading.
  void on_first_load(std::function<void()> fn) { on_first_load_ = std::move(fn); }
  // Shows the window and loads the start page.
  void load();

  void show() override;
  void unminimize() override;
  void set_focus() override;
  void emit(const std::string& event, const std::string& payload_json) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const config::AppContext& context() const { return context_; }
  platform::Opener* opener() const { return opener_.get(); }
  app::IpcHandler* ipc() const { return ipc_; }
  bool close_requested();
  void first_load_finished();

 private:
  const config::AppContext& context_;
  std::shared_ptr<platform::Opener> opener_;
  app::IpcHandler* ipc_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void()> on_close_;
  std::function<void()> on_first_load_;
  bool loaded_once_ = false;
};

// The start address of the front end: the page origin and the window's configured file.
std::string start_address(const config::AppContext& context);

}  // namespace platform::gtk
