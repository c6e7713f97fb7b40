// config::Authority: which commands of the shell's own modules ("plugin:{module}|{command}") a page may run.
// Built from the compiled-in permission set; the program's own commands need no grant from its own pages.
#pragma once

#include "util/result.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// URL patterns ('*' matches any run of characters) a module accepts.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool permits(std::string_view url) const;
};

struct GrantEntry {
  bool local = true;                  // only pages of the application's own origin
  std::vector<std::string> windows;   // patterns matched against the calling window's label
  std::vector<std::string> webviews;  // patterns matched against the calling web view's label
};

// "Command {} not allowed by ACL"
std::string acl_refusal(std::string_view command);

// Glob match where '*' is any run of characters and '?' any one character.
bool glob_match(std::string_view pattern, std::string_view text);

class Authority {
 public:
  // Fails when the permission data does not read (a build error in effect).
  static util::Result<Authority> build(std::string_view permissions_json);

  // Allowed, or the refusal text. Own commands (no "plugin:" prefix) pass from local pages only.
  util::Status check(std::string_view command, std::string_view window, std::string_view webview, bool local) const;
  // The module-wide scope of a module ("opener"), or null.
  const UrlScope* module_scope(std::string_view module) const;

  // Keys "plugin:{module}|{command}" that some grant allows, in order.
  std::vector<std::string> allowed_keys() const;

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied_;
  std::map<std::string, UrlScope, std::less<>> scopes_;
};

}  // namespace config
