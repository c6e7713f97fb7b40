#include "app/ipc.h"

#include "commands/pending.h"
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

}  // namespace

void IpcHandler::run_shell_command(const std::string& command, const util::Json& args, Reply reply) {
  auto status_reply = [&](const util::Status& s) {
    reply(s.ok() ? util::Result<std::string>(std::string("null")) : util::Result<std::string>(util::err(s.error())));
  };
  if (command == "plugin:app|version") return reply(util::json_quote(context_.version));
  if (command == "plugin:app|name") return reply(util::json_quote(context_.product_name));
  if (command == "plugin:app|identifier") return reply(util::json_quote(context_.identifier));
  if (command == "plugin:window|title") {
    const auto* w = context_.window(config::kMainWindow);
    return reply(util::json_quote(w ? w->title : ""));
  }
  if (command == "plugin:deep-link|get_current") {
    if (host_.launch_urls.empty()) return reply(std::string("null"));
    return reply(util::json_dump(util::Json(host_.launch_urls)));
  }
  if (command == "plugin:opener|open_url") {
    auto url = text_arg(args, "url");
    if (!url.ok()) return reply(util::err(url.error()));
    const config::UrlScope* scope = context_.authority.module_scope("opener");
    if (!scope || !scope->permits(url.value())) return reply(util::err("Not allowed to open url " + url.value()));
    if (!app_.opener) return reply(util::err("no opener"));
    return status_reply(app_.opener->open_url(url.value()));
  }
  if (command == "plugin:opener|reveal_item_in_dir") {
    auto path = text_arg(args, "path");
    if (!path.ok()) return reply(util::err(path.error()));
    if (!app_.opener) return reply(util::err("no opener"));
    return status_reply(app_.opener->reveal(path.value()));
  }
  if (command == "plugin:shell|open") {
    // Granted but used by neither side: limited to web addresses, never files or programs.
    auto path = text_arg(args, "path");
    if (!path.ok()) return reply(util::err(path.error()));
    if (!is_web_url(path.value())) return reply(util::err("Only http and https addresses can be opened"));
    if (!app_.opener) return reply(util::err("no opener"));
    return status_reply(app_.opener->open_url(path.value()));
  }
  if (command == "plugin:process|exit") {
    int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    reply(std::string("null"));
    if (host_.exit) host_.exit(code);
    return;
  }
  if (command == "plugin:process|restart") {
    reply(std::string("null"));
    if (host_.restart) host_.restart();
    return;
  }
  reply(util::err(commands::pending::not_available(command)));
}

}  // namespace app
