#include "app/ipc.h"

#include "commands/pending.h"
#include "commands/updater.h"
#include "util/json.h"

namespace app {

std::string ipc_ok(const std::string& value_json) { return "{\"ok\":true,\"value\":" + value_json + "}"; }

std::string ipc_error(const std::string& message) {
  return "{\"error\":" + util::json_quote(message) + ",\"ok\":false}";
}

IpcHandler::IpcHandler(commands::AppHandle& app, Dispatcher& dispatcher, const config::AppContext& context,
                       ShellHost host)
    : app_(app), dispatcher_(dispatcher), context_(context), host_(std::move(host)) {}

void IpcHandler::handle(std::string_view message, std::string_view page_uri, std::string_view window,
                        std::function<void(std::string)> reply) {
  Reply answer = [reply = std::move(reply)](util::Result<std::string> result) {
    reply(result.ok() ? ipc_ok(result.value()) : ipc_error(result.error()));
  };
  util::Json call;
  std::string error;
  if (!util::json_parse(message, call, &error, 128) || !call.is_object() || !call.contains("command") ||
      !call["command"].is_string()) {
    answer(util::err("malformed command message"));
    return;
  }
  std::string command = call["command"].get<std::string>();
  util::Json args = call.contains("args") ? call["args"] : util::Json::object();

  bool local = is_page_origin(page_uri);
  if (auto allowed = context_.authority.check(command, window, window, local); !allowed.ok()) {
    answer(std::move(allowed).take_error());
    return;
  }
  if (command.rfind("plugin:", 0) == 0) {
    run_shell_command(command, args, std::move(answer));
    return;
  }
  // Moved into the dispatcher only when it accepts the name; otherwise answered here.
  auto shared = std::make_shared<Reply>(std::move(answer));
  if (!dispatcher_.dispatch(command, std::move(args), [shared](util::Result<std::string> r) { (*shared)(std::move(r)); })) {
    (*shared)(util::err("command " + command + " not found"));
  }
}

namespace {

bool is_web_url(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// One "plugin:" command's call: what its body may use, and the reply it must give once.
struct ShellCall {
  std::string_view command;
  commands::AppHandle& app;
  const config::AppContext& context;
  const ShellHost& host;
  const util::Json& args;
  Reply& reply;

  void status(const util::Status& s) {
    reply(s.ok() ? util::Result<std::string>(std::string("null")) : util::Result<std::string>(s.error_value()));
  }
  // Hands `text` to the opener through `open`, or replies that there is none.
  template <typename Open>
  void with_opener(const std::string& text, Open open) {
    if (!app.opener) return reply(util::err("no opener"));
    status(open(*app.opener, text));
  }
};

using ShellRun = std::function<void(ShellCall& call)>;

// Binds a body `void body(ShellCall&, A...)` to the argument keys that feed A..., decoded as the command table
// decodes its commands' arguments; a call whose arguments do not decode is answered with why.
template <typename... A, typename... Keys>
ShellRun shell(void (*body)(ShellCall&, A...), Keys... keys) {
  static_assert(sizeof...(A) == sizeof...(Keys), "one argument key per body parameter");
  std::array<std::string_view, sizeof...(Keys)> names{std::string_view(keys)...};
  return [body, names](ShellCall& c) {
    auto decoded = decode_args<std::remove_cvref_t<A>...>(c.command, names, c.args);
    if (!decoded.ok()) return c.reply(std::move(decoded).take_error());
    std::apply([&](auto&&... values) { body(c, std::move(values)...); }, std::move(*decoded));
  };
}

// The update named by `rid`, or the one the last check offered when the page names none.
util::Result<uint32_t> update_rid(std::optional<uint32_t> rid, commands::Updater& updater) {
  if (rid) return *rid;
  if (auto latest = updater.latest_rid()) return *latest;
  return util::err("No update has been offered; check for updates first");
}

// Runs an updater step as a task (it waits on the network) and replies with its outcome.
template <typename Step>
void updater_task(ShellCall& c, Step step) {
  if (!c.app.updater) return c.reply(util::err("No update endpoint is configured"));
  if (!c.app.runtime) return c.reply(util::err("no runtime"));
  commands::AppHandle* app = &c.app;
  c.app.runtime->spawn([app, reply = c.reply, step] { reply(step(*app, *app->updater)); });
}

// An updater step that takes the checked update's id.
template <typename Step>
void updater_rid_task(ShellCall& c, std::optional<uint32_t> rid, Step step) {
  updater_task(c, [step, rid](commands::AppHandle& app, commands::Updater& u) -> util::Result<std::string> {
    auto id = update_rid(rid, u);
    if (!id.ok()) return std::move(id).take_error();
    return step(app, u, *id);
  });
}

struct ShellCommand {
  std::string_view name;
  ShellRun run;
};

// The shell's own modules' commands, as the pages call them ("plugin:{module}|{command}").
const std::vector<ShellCommand>& shell_commands() {
  static const std::vector<ShellCommand> table = {
      {"plugin:app|version", shell(+[](ShellCall& c) { c.reply(util::json_quote(c.context.version)); })},
      {"plugin:app|name", shell(+[](ShellCall& c) { c.reply(util::json_quote(c.context.product_name)); })},
      {"plugin:app|identifier", shell(+[](ShellCall& c) { c.reply(util::json_quote(c.context.identifier)); })},
      {"plugin:window|title", shell(+[](ShellCall& c) {
         const auto* w = c.context.window(config::kMainWindow);
         c.reply(util::json_quote(w ? w->title : ""));
       })},
      {"plugin:deep-link|get_current", shell(+[](ShellCall& c) {
         if (c.host.launch_urls.empty()) return c.reply(std::string("null"));
         c.reply(util::json_dump(util::Json(c.host.launch_urls)));
       })},
      {"plugin:opener|open_url", shell(+[](ShellCall& c, std::string url) {
         const config::UrlScope* scope = c.context.authority.module_scope("opener");
         if (!scope || !scope->permits(url)) return c.reply(util::err("Not allowed to open url " + url));
         c.with_opener(url, [](platform::Opener& o, const std::string& u) { return o.open_url(u); });
       }, "url")},
      {"plugin:opener|reveal_item_in_dir", shell(+[](ShellCall& c, std::string path) {
         c.with_opener(path, [](platform::Opener& o, const std::string& p) { return o.reveal(p); });
       }, "path")},
      {"plugin:shell|open", shell(+[](ShellCall& c, std::string path) {
         // Granted but used by neither side: limited to web addresses, never files or programs.
         if (!is_web_url(path)) return c.reply(util::err("Only http and https addresses can be opened"));
         c.with_opener(path, [](platform::Opener& o, const std::string& p) { return o.open_url(p); });
       }, "path")},
      {"plugin:process|exit", shell(+[](ShellCall& c, std::optional<int32_t> code) {
         c.reply(std::string("null"));
         if (c.host.exit) c.host.exit(code.value_or(0));
       }, "code")},
      {"plugin:updater|check", shell(+[](ShellCall& c) {
         updater_task(c, [](commands::AppHandle&, commands::Updater& u) { return u.check(); });
       })},
      {"plugin:updater|download", shell(+[](ShellCall& c, std::optional<uint32_t> rid) {
         updater_rid_task(c, rid, [](commands::AppHandle& a, commands::Updater& u, uint32_t id) -> util::Result<std::string> {
           if (auto downloaded = u.download(a, id); !downloaded.ok()) return std::move(downloaded).take_error();
           return std::string("null");
         });
       }, "rid")},
      {"plugin:updater|install", shell(+[](ShellCall& c, std::optional<uint32_t> rid) {
         updater_rid_task(c, rid, [](commands::AppHandle& a, commands::Updater& u, uint32_t id) { return u.install(a, id); });
       }, "rid")},
      {"plugin:updater|download_and_install", shell(+[](ShellCall& c, std::optional<uint32_t> rid) {
         updater_rid_task(c, rid, [](commands::AppHandle& a, commands::Updater& u, uint32_t id) -> util::Result<std::string> {
           if (auto downloaded = u.download(a, id); !downloaded.ok()) return std::move(downloaded).take_error();
           return u.install(a, id);
         });
       }, "rid")},
      {"plugin:resources|close", shell(+[](ShellCall& c, uint32_t rid) {
         // The only resources the page holds are checked updates.
         if (c.app.updater) c.app.updater->close(rid);
         c.reply(std::string("null"));
       }, "rid")},
      {"plugin:process|restart", shell(+[](ShellCall& c) {
         // A restart that works never returns; one that fails is the page's to show.
         if (!c.host.restart) return c.reply(std::string("null"));
         util::Status restarted = c.host.restart();
         c.reply(restarted.ok() ? util::Result<std::string>(std::string("null"))
                                : util::Result<std::string>(util::err(restarted.error(), restarted.error_kind())));
       })},
  };
  return table;
}

}  // namespace

void IpcHandler::run_shell_command(const std::string& command, const util::Json& args, Reply reply) {
  ShellCall call{command, app_, context_, host_, args, reply};
  for (const ShellCommand& shell : shell_commands()) {
    if (command == shell.name) return shell.run(call);
  }
  reply(util::err(commands::pending::not_available(command)));
}

}  // namespace app
