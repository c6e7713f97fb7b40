// app::IpcHandler: the native end of the page bridge. Takes one message from a page, checks who sent it,
// runs the command (own command through the dispatcher, "plugin:" command through the shell's modules) and
// answers once with {"ok":true,"value":...} or {"ok":false,"error":"..."}.
#pragma once

#include "app/dispatcher.h"
#include "commands/app_handle.h"
#include "config/context.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

using config::is_page_origin;
using config::kPageOrigin;
using config::kPageScheme;

// What the shell's own modules need beyond the application handle.
struct ShellHost {
  std::vector<std::string> launch_urls;      // links the application was started with
  std::function<void(int)> exit;             // ends the process with a status
  std::function<util::Status()> restart;     // starts the application again; returns only when it could not
};

class IpcHandler {
 public:
  IpcHandler(commands::AppHandle& app, Dispatcher& dispatcher, const config::AppContext& context, ShellHost host);

  // `message`: the bridge's JSON text {"command": text, "args": object}; `page_uri`: the address of the page that
  // sent it, as the web view reports it; `window`: the calling window's label. `reply` is called exactly once,
  // maybe later and on another thread.
  void handle(std::string_view message, std::string_view page_uri, std::string_view window,
              std::function<void(std::string)> reply);

 private:
  void run_shell_command(const std::string& command, const util::Json& args, Reply reply);

  commands::AppHandle& app_;
  Dispatcher& dispatcher_;
  const config::AppContext& context_;
  ShellHost host_;
};

// The bridge's answer texts.
std::string ipc_ok(const std::string& value_json);
std::string ipc_error(const std::string& message);

}  // namespace app
