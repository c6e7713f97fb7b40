// platform::Window: the application's main window as the core sees it. Safe to call from any thread.
#pragma once

namespace platform {

class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
};

}  // namespace platform
