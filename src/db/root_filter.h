// Which paths lie under the indexed roots, remembered per path for one search (db-internal).
#pragma once

#include "db/database.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace db::detail {

class RootFilter {
 public:
  explicit RootFilter(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}

  // True when there are no roots or the path lies under one; the rows of one file share their path.
  bool admits(std::string_view path) {
    if (roots_.empty()) return true;
    if (last_ && path == last_->first) return last_->second;
    std::string key(path);
    auto it = known_.find(key);
    if (it == known_.end()) {
      const bool inside = std::any_of(roots_.begin(), roots_.end(),
                                      [&](const std::filesystem::path& r) { return path_under_vault(key, r); });
      it = known_.emplace(std::move(key), inside).first;
    }
    last_ = &*it;
    return it->second;
  }
  bool empty() const { return roots_.empty(); }

 private:
  std::vector<std::filesystem::path> roots_;
  std::unordered_map<std::string, bool> known_;
  const std::pair<const std::string, bool>* last_ = nullptr;  // rows come grouped by file
};

}  // namespace db::detail
