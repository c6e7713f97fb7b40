// commands::AppHandle: what a command body reaches besides its arguments: the desktop services, the shared
// state, the runtime, the updater and the settings of link imports and client set-up.
#pragma once

#include "commands/app_state.h"
#include "imports/settings.h"
#include "mcp/install.h"
#include "platform/app_services.h"
#include "runtime/runtime.h"

#include <memory>

namespace commands {

class Updater;

// Filled once at start-up, before any command or link is handled; only read afterwards.
struct AppHandle : platform::AppServices {
  std::shared_ptr<AppState> state;
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<Updater> updater;    // the signed updater and its key; null: none configured
  imports::Settings imports;           // where link imports may go
  mcp::install::Settings mcp_install;  // the program AI client configurations start
};

}  // namespace commands
