// Which paths lie under the indexed roots, remembered per path for one search (db-internal).
#pragma once

#include "db/database.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace db::detail {

class RootFilter {
 public:
  explicit RootFilter(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}

  // True when there are no roots or the path lies under one; the rows of one file share their path.
  bool admits(const std::string& path) {
    if (roots_.empty()) return true;
    auto it = known_.find(path);
    if (it == known_.end()) {
      const bool inside = std::any_of(roots_.begin(), roots_.end(),
                                      [&](const std::filesystem::path& r) { return path_under_vault(path, r); });
      it = known_.emplace(path, inside).first;
    }
    return it->second;
  }
  bool empty() const { return roots_.empty(); }

 private:
  std::vector<std::filesystem::path> roots_;
  std::unordered_map<std::string, bool> known_;
};

}  // namespace db::detail
