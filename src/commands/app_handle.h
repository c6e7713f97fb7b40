// commands::AppHandle: what a command body reaches besides its arguments: the shared state, the runtime
// and the desktop services (opener, pickers, credential store, package installer, events to the page, the
// main window).
#pragma once

#include "commands/app_state.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "platform/opener.h"
#include "platform/package_installer.h"
#include "platform/window.h"
#include "runtime/runtime.h"

#include <memory>
#include <string>

namespace commands {

class Updater;

// Filled once at start-up, before any command or link is handled; only read afterwards.
struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::Dialogs> dialogs;
  std::shared_ptr<platform::CredentialStore> credentials;  // null: the session is kept for this run only
  std::shared_ptr<platform::PackageInstaller> packages;  // null: no system package manager (the MCP mode)
  std::shared_ptr<platform::EventSink> events;
  std::shared_ptr<platform::Window> main_window;  // null until the window exists
  std::shared_ptr<Updater> updater;               // the signed updater and its key; null: none configured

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

}  // namespace commands
