#include "app/dispatcher.h"

#include <atomic>
#include <exception>
#include <memory>

namespace app {

namespace {

// Guarantees one answer per call: a body that throws answers its message, and a call dropped before it
// answered (a task that never ran) answers an error instead of leaving the page waiting forever.
class Answer {
 public:
  Answer(std::string command, Reply reply) : command_(std::move(command)), reply_(std::move(reply)) {}
  ~Answer() {
    if (!answered_.exchange(true)) reply_(util::err("command " + command_ + " ended without an answer"));
  }
  void send(util::Result<std::string> result) {
    if (!answered_.exchange(true)) reply_(std::move(result));
  }

 private:
  std::string command_;
  Reply reply_;
  std::atomic<bool> answered_{false};
};

void run(commands::AppHandle& app, const CommandSpec& spec, const util::Json& args, Answer& answer) {
  try {
    answer.send(spec.invoke(app, spec.name, args));
  } catch (const std::exception& e) {
    answer.send(util::err(e.what()));
  } catch (...) {
    answer.send(util::err("command " + std::string(spec.name) + " failed unexpectedly"));
  }
}

}  // namespace

Dispatcher::Dispatcher(commands::AppHandle& app, const std::vector<CommandSpec>& table) : app_(app), table_(table) {}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  for (const auto& spec : table_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool Dispatcher::dispatch(std::string_view name, util::Json args, Reply reply) {
  const CommandSpec* spec = find(name);
  if (!spec) return false;
  auto answer = std::make_shared<Answer>(std::string(spec->name), std::move(reply));
  if (spec->runs == Runs::main_thread || !app_.runtime) {
    run(app_, *spec, args, *answer);
    return true;
  }
  auto job = [&app = app_, spec, args = std::move(args), answer] { run(app, *spec, args, *answer); };
  if (spec->runs == Runs::blocking) {
    app_.runtime->spawn_blocking(std::move(job));
  } else {
    app_.runtime->spawn(std::move(job));
  }
  return true;
}

}  // namespace app
