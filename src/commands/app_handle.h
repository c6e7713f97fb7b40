// commands::AppHandle: what a command body reaches besides its arguments: the desktop services, the shared
// state, the runtime and the updater.
#pragma once

#include "commands/app_state.h"
#include "platform/app_services.h"
#include "runtime/runtime.h"

#include <memory>

namespace commands {

class Updater;

// Filled once at start-up, before any command or link is handled; only read afterwards.
struct AppHandle : platform::AppServices {
  std::shared_ptr<AppState> state;
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<Updater> updater;  // the signed updater and its key; null: none configured
};

}  // namespace commands
