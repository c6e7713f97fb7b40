/*
 * Decides which commands a page may call, by turning the grants of the permission JSON into a
 * lookup table. Authority::build opens each grant into sets, sets into permissions and permissions
 * into commands, and files the grant's conditions under the key of each resulting command. check
 * then looks the key up and matches the caller's labels against those conditions, refusing when
 * nothing applies. URL scopes are gathered in the same pass, but check does not consult them: a
 * caller fetches one with module_scope and asks permits itself.
 */
#include "config/permissions.h"

#include "util/json.h"

#include <algorithm>

namespace config {

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // On a mismatch the latest star takes one more character and matching resumes just after it.
      // With "a*bc" and "abbc", the star first matches nothing, 'c' then fails against the second
      // 'b', so mark moves from 1 to 2 and "bc" matches the rest. Only the latest star needs
      // remembering, which avoids recursion.
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A deny match wins over any allow match, and an empty allow list permits nothing.
bool UrlScope::permits(std::string_view url) const {
  for (const auto& d : deny) {
    if (glob_match(d, url)) return false;
  }
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& a) { return glob_match(a, url); });
}

namespace {

// "core:window" -> "window"; plugin catalogues keep their name.
std::string module_of(const std::string& catalogue) {
  return catalogue.rfind("core:", 0) == 0 ? catalogue.substr(5) : catalogue;
}

// The member, or null when `j` is no object or lacks it (const operator[] must never see a missing key).
const util::Json& member(const util::Json& j, const std::string& key) {
  // Static, so that the returned reference outlives the call and lookups can be nested without
  // checking each level.
  static const util::Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

std::vector<std::string> strings(const util::Json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& s : j) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

}  // namespace

util::Result<Authority> Authority::build(std::string_view permissions_json) {
  util::Json data;
  std::string error;
  if (!util::json_parse(permissions_json, data, &error) || !data.is_object()) {
    return util::err("permission set does not read: " + error);
  }
  const util::Json& catalogues = member(data, "catalogues");
  const util::Json& special = member(data, "special");
  const util::Json& scopes = member(data, "scopes");
  Authority authority;

  for (const auto& grant : member(data, "grants")) {
    if (!grant.is_object()) return util::err("a grant is not an object");
    GrantEntry entry{grant.value("local", true), strings(member(grant, "windows")), strings(member(grant, "webviews"))};
    // Sets named by the grant, with the core's set of sets opened up.
    std::vector<std::string> sets;
    for (const auto& name : strings(member(grant, "permissions"))) {
      // Opened one level deep: the names found in core_default are taken as they are and not
      // expanded again.
      if (name == "core:default") {
        for (const auto& s : strings(member(data, "core_default"))) sets.push_back(s);
      } else {
        sets.push_back(name);
      }
    }
    for (const auto& set : sets) {
      // The last colon separates the set, since a catalogue name can contain one:
      // "core:window:default" splits into "core:window" and "default".
      auto colon = set.rfind(':');
      if (colon == std::string::npos) return util::err("bad permission set name: " + set);
      std::string catalogue = set.substr(0, colon);
      const util::Json& cat = member(catalogues, catalogue);
      if (!cat.is_object()) return util::err("unknown permission catalogue: " + catalogue);
      std::vector<std::string> commands = strings(member(cat, "commands"));
      std::string module = module_of(catalogue);
      for (const auto& permission : strings(member(cat, set.substr(colon + 1)))) {
        std::vector<std::string> allowed;
        std::string special_key = catalogue + ":" + permission;
        // A permission listed under "special" brings its own command list, and is looked up before
        // the "allow-" naming rule gets a chance.
        if (!member(special, special_key).is_null()) {
          allowed = strings(member(special, special_key));
          const util::Json& scope = member(scopes, module);
          // The scope is read once per module; a second special permission of the same module
          // would otherwise append the same patterns again.
          if (scope.is_object() && !authority.scopes_.count(module)) {
            UrlScope& s = authority.scopes_[module];
            for (const auto& a : member(scope, "allow")) s.allow.push_back(a.is_object() ? a.value("url", "") : "");
            for (const auto& d : member(scope, "deny")) s.deny.push_back(d.is_object() ? d.value("url", "") : "");
          }
        } else if (permission.rfind("allow-", 0) == 0) {
          std::string command = permission.substr(6);
          std::replace(command.begin(), command.end(), '-', '_');
          allowed.push_back(command);
        } else {
          return util::err("unknown permission: " + special_key);
        }
        for (const auto& command : allowed) {
          if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
            return util::err("permission " + special_key + " names no command of its catalogue");
          }
          // For example, "allow-set-title" in catalogue "core:window" becomes the key
          // "plugin:window|set_title". Entries add up, so several grants can allow one command
          // under different conditions.
          authority.allowed_["plugin:" + module + "|" + command].push_back(entry);
        }
      }
    }
  }
  return authority;
}

namespace {

// One matching pattern is enough, from either list; an entry with both lists empty applies to no
// caller. An entry with local set to false accepts local and other pages alike.
bool applies(const GrantEntry& entry, std::string_view window, std::string_view webview, bool local) {
  if (entry.local && !local) return false;
  for (const auto& w : entry.windows) {
    if (glob_match(w, window)) return true;
  }
  for (const auto& w : entry.webviews) {
    if (glob_match(w, webview)) return true;
  }
  return false;
}

}  // namespace

util::Status Authority::check(std::string_view command, std::string_view window, std::string_view webview,
                              bool local) const {
  if (command.rfind("plugin:", 0) != 0) {
    // The application defines no grants for its own commands: its own pages may run them all.
    if (local) return {};
    return util::err(acl_refusal(command));
  }
  if (auto d = denied_.find(command); d != denied_.end()) {
    for (const auto& entry : d->second) {
      if (applies(entry, window, webview, local)) return util::err(acl_refusal(command));
    }
  }
  if (auto a = allowed_.find(command); a != allowed_.end()) {
    for (const auto& entry : a->second) {
      if (applies(entry, window, webview, local)) return {};
    }
  }
  return util::err(acl_refusal(command));
}

// The pointer leads into this Authority and must not outlive it.
const UrlScope* Authority::module_scope(std::string_view module) const {
  auto it = scopes_.find(module);
  return it == scopes_.end() ? nullptr : &it->second;
}

std::vector<std::string> Authority::allowed_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : allowed_) keys.push_back(key);
  return keys;
}

}  // namespace config
