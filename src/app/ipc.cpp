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
    answer(util::err(allowed.error()));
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

util::Result<std::string> text_arg(const util::Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    return util::err(std::string("missing required key ") + key);
  }
  return args[key].get<std::string>();
}

bool is_web_url(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// One "plugin:" command's call: what its body may use, and the reply it must give once.
struct ShellCall {
  commands::AppHandle& app;
  const config::AppContext& context;
  const ShellHost& host;
  const util::Json& args;
  Reply& reply;

  void status(const util::Status& s) {
    reply(s.ok() ? util::Result<std::string>(std::string("null")) : util::Result<std::string>(util::err(s.error())));
  }
  // Hands the text argument `key` to the opener through `open`, or replies with what is missing.
  template <typename Open>
  void with_opener(const char* key, Open open) {
    auto text = text_arg(args, key);
    if (!text.ok()) return reply(util::err(text.error()));
    if (!app.opener) return reply(util::err("no opener"));
    status(open(*app.opener, text.value()));
  }
};

util::Result<uint32_t> rid_arg(const util::Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) {
    return util::err("missing required key rid");
  }
  return args["rid"].get<uint32_t>();
}

// The update named by "rid", or the one the last check offered when the page names none.
util::Result<uint32_t> update_rid(const util::Json& args, commands::Updater& updater) {
  if (args.is_object() && args.contains("rid")) return rid_arg(args);
  if (auto latest = updater.latest_rid()) return *latest;
  return util::err("No update has been offered; check for updates first");
}

// Runs an updater step as a task (it waits on the network) and replies with its outcome.
template <typename Step>
void updater_task(ShellCall& c, Step step) {
  if (!c.app.updater) return c.reply(util::err("No update endpoint is configured"));
  if (!c.app.runtime) return c.reply(util::err("no runtime"));
  commands::AppHandle* app = &c.app;
  c.app.runtime->spawn([app, reply = c.reply, args = c.args, step] { reply(step(*app, *app->updater, args)); });
}

// An updater step that takes the checked update's id.
template <typename Step>
void updater_rid_task(ShellCall& c, Step step) {
  updater_task(c, [step](commands::AppHandle& app, commands::Updater& u, const util::Json& args)
                      -> util::Result<std::string> {
    auto rid = update_rid(args, u);
    if (!rid.ok()) return util::err(rid.error());
    return step(app, u, *rid);
  });
}

struct ShellCommand {
  const char* name;
  void (*run)(ShellCall& call);
};

// The shell's own modules' commands, as the pages call them ("plugin:{module}|{command}").
constexpr ShellCommand kShellCommands[] = {
    {"plugin:app|version", [](ShellCall& c) { c.reply(util::json_quote(c.context.version)); }},
    {"plugin:app|name", [](ShellCall& c) { c.reply(util::json_quote(c.context.product_name)); }},
    {"plugin:app|identifier", [](ShellCall& c) { c.reply(util::json_quote(c.context.identifier)); }},
    {"plugin:window|title",
     [](ShellCall& c) {
       const auto* w = c.context.window(config::kMainWindow);
       c.reply(util::json_quote(w ? w->title : ""));
     }},
    {"plugin:deep-link|get_current",
     [](ShellCall& c) {
       if (c.host.launch_urls.empty()) return c.reply(std::string("null"));
       c.reply(util::json_dump(util::Json(c.host.launch_urls)));
     }},
    {"plugin:opener|open_url",
     [](ShellCall& c) {
       auto url = text_arg(c.args, "url");
       if (!url.ok()) return c.reply(util::err(url.error()));
       const config::UrlScope* scope = c.context.authority.module_scope("opener");
       if (!scope || !scope->permits(url.value())) return c.reply(util::err("Not allowed to open url " + url.value()));
       c.with_opener("url", [](platform::Opener& o, const std::string& u) { return o.open_url(u); });
     }},
    {"plugin:opener|reveal_item_in_dir",
     [](ShellCall& c) {
       c.with_opener("path", [](platform::Opener& o, const std::string& p) { return o.reveal(p); });
     }},
    {"plugin:shell|open",
     [](ShellCall& c) {
       // Granted but used by neither side: limited to web addresses, never files or programs.
       auto path = text_arg(c.args, "path");
       if (path.ok() && !is_web_url(path.value())) {
         return c.reply(util::err("Only http and https addresses can be opened"));
       }
       c.with_opener("path", [](platform::Opener& o, const std::string& p) { return o.open_url(p); });
     }},
    {"plugin:process|exit",
     [](ShellCall& c) {
       const util::Json& a = c.args;
       int code = a.is_object() && a.contains("code") && a["code"].is_number_integer() ? a["code"].get<int>() : 0;
       c.reply(std::string("null"));
       if (c.host.exit) c.host.exit(code);
     }},
    {"plugin:updater|check",
     [](ShellCall& c) {
       updater_task(c, [](commands::AppHandle&, commands::Updater& u, const util::Json&) { return u.check(); });
     }},
    {"plugin:updater|download",
     [](ShellCall& c) {
       updater_rid_task(c, [](commands::AppHandle& a, commands::Updater& u, uint32_t rid) -> util::Result<std::string> {
         if (auto downloaded = u.download(a, rid); !downloaded.ok()) return util::err(downloaded.error());
         return std::string("null");
       });
     }},
    {"plugin:updater|install",
     [](ShellCall& c) {
       updater_rid_task(c, [](commands::AppHandle& a, commands::Updater& u, uint32_t rid) { return u.install(a, rid); });
     }},
    {"plugin:updater|download_and_install",
     [](ShellCall& c) {
       updater_rid_task(c, [](commands::AppHandle& a, commands::Updater& u, uint32_t rid) -> util::Result<std::string> {
         if (auto downloaded = u.download(a, rid); !downloaded.ok()) return util::err(downloaded.error());
         return u.install(a, rid);
       });
     }},
    {"plugin:resources|close",
     [](ShellCall& c) {
       // The only resources the page holds are checked updates.
       auto rid = rid_arg(c.args);
       if (!rid.ok()) return c.reply(util::err(rid.error()));
       if (c.app.updater) c.app.updater->close(*rid);
       c.reply(std::string("null"));
     }},
    {"plugin:process|restart",
     [](ShellCall& c) {
       c.reply(std::string("null"));
       if (c.host.restart) c.host.restart();
     }},
};

}  // namespace

void IpcHandler::run_shell_command(const std::string& command, const util::Json& args, Reply reply) {
  ShellCall call{app_, context_, host_, args, reply};
  for (const ShellCommand& shell : kShellCommands) {
    if (command == shell.name) return shell.run(call);
  }
  reply(util::err(commands::pending::not_available(command)));
}

}  // namespace app
