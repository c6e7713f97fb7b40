/*
 * Registers this program as a local MCP server by editing the JSON configuration of Cursor and
 * Claude Desktop, and by composing a terminal command for Claude Code. Each installer first
 * resolves the program file through server_executable(), which follows /proc/self/exe unless the
 * settings name a link text. The two file-based installers then call merge_mcp_servers() and
 * afterwards try to open the client; a failed launch only changes the message, because the entry
 * is already written. Status reporting reads the same two files back. Nothing is cached between
 * calls, so environment and files are consulted afresh each time.
 */
#include "mcp/install.h"

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/path_text.h"
#include "util/percent.h"
#include "util/process.h"
#include "util/unicode_text.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace mcp::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerName = "lirvex";
// Used by server_command() when no program file can be determined; being a bare name, it leaves
// the client to look it up on PATH.
constexpr const char* kFallbackCommand = "lirvex-desktop";
constexpr const char* kCursorLinkBase = "cursor://anysphere.cursor-deeplink/mcp/install";

// Unset, empty and non-UTF-8 values all give nothing, so callers move on to their next choice:
// with HOME="" home_dir() goes on to USERPROFILE.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The same entry goes into the configuration files and into the Cursor link, so a change here
// reaches both.
util::Json server_entry(const std::string& command) {
  util::Json entry = util::Json::object();
  entry["command"] = command;
  entry["args"] = util::Json::array({"--mcp"});
  return entry;
}

std::string os_error(int code) { return std::strerror(code); }

std::string base64(const std::string& bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 10 bytes that is 4 * (12 / 3) + 1 = 17.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off again: 17 becomes 16 for 10 bytes,
  // and empty input ends as an empty string.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

util::Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err(os_error(errno ? errno : EIO));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::err(os_error(EIO));
  std::string text = ss.str();
  if (!util::is_valid_utf8(text)) return util::err("stream did not contain valid UTF-8");
  return text;
}

// Replaced in one step (util::replace_file_atomically); a link is written through to the file it names.
util::Status replace_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    // If the link cannot be resolved, the path as given stays the target.
    if (!ec) target = resolved;
  }
  return util::replace_file_atomically(target, bytes);
}

// Launchers hand off to the application they start, which inherits their streams: their output is never
// read past their own exit.
bool run_ok(const std::vector<std::string>& argv) {
  auto r = util::process::run(argv, util::process::Streams::launcher);
  return r.ok() && r->success();
}

// Opens a URL in its registered handler. gio returns once the handler is launched; xdg-open can run the
// handler in the foreground on desktops it does not know, so it is only the fallback when gio is missing.
bool open_url(const std::string& url) {
  auto r = util::process::run({"gio", "open", url}, util::process::Streams::launcher);
  // Once gio has run, its verdict is final: a failure there does not lead to a second try through
  // xdg-open.
  if (r.ok()) return r->success();
  return run_ok({"xdg-open", url});
}

}  // namespace

std::string to_json(const McpInstallStatus& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["cursor_configured"] = s.cursor_configured;
  j["claude_desktop_configured"] = s.claude_desktop_configured;
  j["cursor_path"] = s.cursor_path;
  j["claude_desktop_path"] = s.claude_desktop_path;
  return util::json_dump(j);
}

util::Result<fs::path> home_dir() {
  if (auto home = env_text("HOME")) return fs::path(*home);
  if (auto profile = env_text("USERPROFILE")) return fs::path(*profile);
  return util::err("Could not resolve home directory");
}

util::Result<fs::path> cursor_config_path() {
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  return *home / ".cursor" / "mcp.json";
}

util::Result<fs::path> claude_desktop_config_path() {
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  fs::path config = *home / ".config";
  // Relative values are to be ignored by the XDG rules.
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) config = *xdg;
  return config / "Claude" / "claude_desktop_config.json";
}

// Linux appends " (deleted)" to the link text once the running file is unlinked. A text without
// that ending is returned unchecked, and so is one that has it but names an existing regular file,
// since a file may really be called that. Otherwise "/opt/lirvex (deleted)" is cut to
// "/opt/lirvex", which must exist.
util::Result<fs::path> executable_from_link(const fs::path& target) {
  static constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = target.native();
  std::error_code ec;
  if (!text.ends_with(kDeleted) || fs::is_regular_file(target, ec)) return target;
  // The file was replaced (an update) or removed while this process runs: the new file under the same
  // name is what a client should start.
  fs::path renewed(text.substr(0, text.size() - kDeleted.size()));
  if (fs::is_regular_file(renewed, ec)) return renewed;
  return util::err("The Lirvex program file was removed while Lirvex runs (" + util::path_to_text(renewed) +
                   "). Restart Lirvex, then set up the client again.");
}

util::Result<fs::path> server_executable(const Settings& settings) {
  fs::path link = settings.executable;
  if (link.empty()) {
    std::error_code ec;
    // Reads the raw link text instead of a canonical path, because executable_from_link() needs to
    // see the " (deleted)" ending.
    link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return util::err(ec.message());
  }
  return executable_from_link(link);
}

std::string server_command(const Settings& settings) {
  auto exe = server_executable(settings);
  return exe ? util::path_to_text(*exe) : std::string(kFallbackCommand);
}

// A missing, unreadable or malformed file counts as not configured. Only the presence of an object
// under the key is checked, not whether its command still points at this program.
bool config_has_lirvex(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return false;
  util::Json doc;
  if (!util::json_parse(*text, doc)) return false;
  auto ptr = util::Json::json_pointer("/mcpServers/lirvex");
  return doc.contains(ptr) && doc.at(ptr).is_object();
}

util::Status merge_mcp_servers(const fs::path& path, const Settings& settings) {
  std::error_code ec;
  // A bare file name has no parent, and create_directories() would report an error for an empty
  // path.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return util::err(ec.message());
  }
  util::Json doc = util::Json::object();
  if (fs::exists(path, ec)) {
    auto text = read_text(path);
    if (!text) return std::move(text).take_error();
    // An empty or whitespace-only file is treated like a missing one and starts from an empty
    // object; other text that is not a JSON object stops the merge before anything is written.
    if (!util::trim(*text).empty()) {
      util::Json parsed;
      if (!util::json_parse(*text, parsed) || !parsed.is_object()) {
        return util::err(util::path_to_text(path) +
                         " does not hold a JSON object; it was left unchanged. Fix or remove it and try again.");
      }
      doc = std::move(parsed);
    }
  }
  // Any non-object value here is replaced, since indexing a JSON array or string by key would
  // throw.
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = util::Json::object();
  // Assigning the whole entry makes repeated installs idempotent, and drops any extra keys an
  // earlier "lirvex" entry held.
  doc["mcpServers"][kServerName] = server_entry(server_command(settings));
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  std::string text = doc.dump(2, ' ', false, util::Json::error_handler_t::replace);
  return replace_file(path, text);
}

util::Result<McpInstallStatus> mcp_install_status() {
  auto cursor = cursor_config_path();
  if (!cursor) return std::move(cursor).take_error();
  auto claude = claude_desktop_config_path();
  if (!claude) return std::move(claude).take_error();
  McpInstallStatus s;
  s.cursor_configured = config_has_lirvex(*cursor);
  s.claude_desktop_configured = config_has_lirvex(*claude);
  s.cursor_path = util::path_to_text(*cursor);
  s.claude_desktop_path = util::path_to_text(*claude);
  return s;
}

std::string cursor_install_link(const std::string& command) {
  std::string server = util::json_dump(server_entry(command));
  // Base64 can contain "+", "/" and "=", which have meanings of their own in a query string, hence
  // the percent-encoding on top.
  return std::string(kCursorLinkBase) + "?name=" + util::percent_encode(kServerName) +
         "&config=" + util::percent_encode(base64(server));
}

std::string shell_single_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string claude_code_command_line(const std::string& command) {
  // The bare "--" ends the options of "claude mcp add", so that "--mcp" is passed to the server
  // command.
  return "claude mcp add --scope user lirvex -- " + shell_single_quote(command) + " --mcp";
}

bool open_app(const std::string& name) {
  // Desktop entry ids first (gtk-launch), then the client's own command on PATH, started detached.
  std::vector<std::string> entries;
  std::vector<std::string> commands;
  if (name == "Cursor") {
    entries = {"cursor"};
    commands = {"cursor"};
  } else if (name == "Claude") {
    entries = {"claude-desktop", "Claude"};
    commands = {"claude-desktop"};
  } else {
    entries = {name};
    commands = {name};
  }
  // Entries are tried in order until one launches, so "Claude" tries claude-desktop, then Claude,
  // and only then the command.
  for (const auto& entry : entries) {
    if (run_ok({"gtk-launch", entry})) return true;
  }
  for (const auto& command : commands) {
    if (util::process::spawn_detached({command}).ok()) return true;
  }
  return false;
}

util::Result<std::string> install_cursor(const Settings& settings) {
  auto path = cursor_config_path();
  if (!path) return std::move(path).take_error();
  // A command that cannot start is never written.
  auto exe = server_executable(settings);
  // This check has to precede the merge: merge_mcp_servers() uses server_command(), which hides a
  // failed lookup behind the fallback name.
  if (!exe) return std::move(exe).take_error();
  if (auto st = merge_mcp_servers(*path, settings); !st) return std::move(st).take_error();
  std::string path_text = util::path_to_text(*path);
  std::string link = cursor_install_link(util::path_to_text(*exe));
  // The link is tried first because it carries the server entry to Cursor; open_app() merely
  // starts the application, which then has the merged file to read.
  if (open_url(link) || open_app("Cursor")) {
    return "Lirvex MCP ready (" + path_text +
           ").\nCursor should open the MCP install prompt. Click Install / Enable Lirvex, then ask: \"Search my "
           "Lirvex vault\".";
  }
  return "Lirvex MCP added to " + path_text + ".\nOpen Cursor → Settings → MCP and enable Lirvex.";
}

util::Result<std::string> install_claude_desktop(const Settings& settings) {
  auto path = claude_desktop_config_path();
  if (!path) return std::move(path).take_error();
  if (auto exe = server_executable(settings); !exe) return std::move(exe).take_error();
  if (auto st = merge_mcp_servers(*path, settings); !st) return std::move(st).take_error();
  std::string path_text = util::path_to_text(*path);
  if (open_app("Claude")) {
    return "Lirvex MCP added to " + path_text +
           ".\nClaude Desktop opened. Fully quit and reopen Claude if the server does not appear.";
  }
  return "Lirvex MCP added to " + path_text + ".\nOpen Claude Desktop and restart the app.";
}

// Changes no file and starts nothing: the result is text for the user, with the path quoted for a
// POSIX shell.
util::Result<std::string> install_claude_code(const Settings& settings) {
  auto exe = server_executable(settings);
  if (!exe) return std::move(exe).take_error();
  return "Run this in your terminal, then restart Claude Code:\n\n" +
         claude_code_command_line(util::path_to_text(*exe)) +
         "\n\nThis connects Claude Code to your local vault on this computer (not the cloud MCP). If you already "
         "added cloud Lirvex, this replaces that entry with the local app.";
}

}  // namespace mcp::install
