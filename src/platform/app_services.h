// platform::AppServices: the desktop services of the running application as the modules below it see them
// (opener, pickers, credential store, package installer, events to the page, the main window). The application fills them once
// at start-up; the command layer's handle extends them with the shared state.
#pragma once

#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "platform/opener.h"
#include "platform/package_installer.h"
#include "platform/window.h"

#include <memory>
#include <string>

namespace platform {

struct AppServices {
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<CredentialStore> credentials;  // null: the session is kept for this run only
  std::shared_ptr<PackageInstaller> packages;    // null: no system package manager (the MCP mode)
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Window> main_window;  // null until the window exists

  // Sends a named event to the page; dropped when no page can receive it.
  void emit(const std::string& event, const std::string& payload_json) const {
    if (events) events->emit(event, payload_json);
  }
  // Shows the main window, restores it from the minimised state and gives it focus; nothing without a window.
  void bring_main_window_forward() const {
    if (!main_window) return;
    main_window->show();
    main_window->unminimize();
    main_window->set_focus();
  }
};

}  // namespace platform
