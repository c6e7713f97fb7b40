// app::Dispatcher: the IPC command handler. One table (command_table.cpp) maps each command name to its
// argument keys, its body and where it runs; the dispatcher decodes, runs and answers exactly once.
#pragma once

#include "app/args.h"
#include "commands/app_handle.h"
#include "commands/reply.h"
#include "util/json.h"
#include "util/result.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace app {

enum class Runs {
  main_thread,  // inside the handler, before it returns
  task,         // on the runtime's task pool
  blocking,     // on the runtime's pool for blocking work
};

// Decodes the arguments and runs the body; the answer is JSON text or the error text.
using Invoke = std::function<util::Result<std::string>(commands::AppHandle&, std::string_view command,
                                                       const util::Json& args)>;

struct CommandSpec {
  std::string_view name;
  Runs runs;
  Invoke invoke;
};

// Binds a body `Result<R> body(AppHandle&, A...)` to the argument keys that feed A..., in decoding order.
template <typename R, typename... A, typename... Keys>
Invoke route(util::Result<R> (*body)(commands::AppHandle&, A...), Keys... keys) {
  static_assert(sizeof...(A) == sizeof...(Keys), "one argument key per body parameter");
  std::array<std::string_view, sizeof...(Keys)> names{std::string_view(keys)...};
  return [body, names](commands::AppHandle& app, std::string_view command,
                       const util::Json& args) -> util::Result<std::string> {
    auto decoded = decode_args<std::remove_cvref_t<A>...>(command, names, args);
    if (!decoded.ok()) return std::move(decoded).take_error();
    util::Result<R> result =
        std::apply([&](auto&&... values) { return body(app, std::move(values)...); }, std::move(*decoded));
    if (!result.ok()) return std::move(result).take_error();
    if constexpr (std::is_void_v<R>) {
      return std::string("null");
    } else {
      return commands::encode_reply(result.value());
    }
  };
}

// Every command of the application, in table order.
const std::vector<CommandSpec>& command_table();

// The answer channel of one call: JSON text, or the error text as the call's rejection.
using Reply = std::function<void(util::Result<std::string>)>;

class Dispatcher {
 public:
  explicit Dispatcher(commands::AppHandle& app, const std::vector<CommandSpec>& table = command_table());

  // Runs the named command (exact, case-sensitive name). Returns false, without answering, when no command
  // has that name; otherwise `reply` is called exactly once (for task commands, later and on a pool thread).
  bool dispatch(std::string_view name, util::Json args, Reply reply);

  const CommandSpec* find(std::string_view name) const;

 private:
  commands::AppHandle& app_;
  const std::vector<CommandSpec>& table_;
};

}  // namespace app
