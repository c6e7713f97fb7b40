// platform::gtk::WebWindow: the "main" window with its web view. Serves the embedded front end from the
// page scheme, injects the bridge, hands page messages to the application, keeps navigation on the page
// origin and delivers events and dropped files to the page.
#pragma once

#include "platform/desktop_shell.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::gtk {

class WebWindow : public platform::DesktopWindow {
 public:
  WebWindow(GtkApplication* application, platform::WindowSetup setup);
  ~WebWindow() override;

  void on_close_request(std::function<void()> fn) override { on_close_ = std::move(fn); }
  void on_first_load(std::function<void()> fn) override { on_first_load_ = std::move(fn); }
  void load() override;
  void* native_web_view() override { return view_; }

  void show() override;
  void unminimize() override;
  void set_focus() override;
  void emit(const std::string& event, const std::string& payload_json) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const platform::WindowSetup& setup() const { return setup_; }
  platform::Opener* opener() const { return setup_.opener.get(); }
  std::shared_ptr<platform::Opener> shared_opener() const { return setup_.opener; }
  const platform::PageMessageHandler& message_handler() const { return setup_.on_message; }
  bool close_requested();
  void first_load_finished();

 private:
  platform::WindowSetup setup_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void()> on_close_;
  std::function<void()> on_first_load_;
  bool loaded_once_ = false;
};

}  // namespace platform::gtk
