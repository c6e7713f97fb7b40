/*
 * Maps paths to the one name they have below a set of configured roots, and walks folder trees
 * under a rule for links. The path questions rest on fs::canonical, which needs the path to exist,
 * followed by a purely lexical comparison with a root resolved the same way. RootSet keeps its
 * resolved roots between questions and turns to the free own_path when its shortcut does not
 * apply. Both walks run the same recursive Walk::collect and differ only in the `links_root` they
 * give it.
 */
#include "util/folder_walk.h"

#include "util/path_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace util {

namespace fs = std::filesystem;

namespace {

// Each folder is entered once: a folder mounted again below itself loops without any link.
struct Walk {
  const fs::path* links_root;  // links are followed only to targets inside it; none: links are not followed
  // The callbacks and the root are borrowed, so a Walk must not outlive the arguments of the
  // function that made it.
  const std::function<bool(const fs::path&)>& skip;
  const std::function<void(const fs::path&)>& on_file;
  std::set<std::pair<dev_t, ino_t>> seen;

  // stat follows links, so a folder reached by two names has one device and inode pair and is
  // entered once. A folder that cannot be examined counts as already visited and is passed over.
  bool first_visit(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    return seen.insert({st.st_dev, st.st_ino}).second;
  }

  // What `entry` is, seen through a link that stays inside the root; nothing for an entry to pass over.
  std::optional<fs::file_status> status_of(const fs::directory_entry& entry) const {
    std::error_code ec;
    if (!links_root) {
      // The status is that of the link itself, neither folder nor regular file, so collect drops
      // links without a check of their own.
      const fs::file_status st = entry.symlink_status(ec);
      return ec ? std::nullopt : std::optional(st);
    }
    if (entry.is_symlink(ec)) {
      // The whole chain of links is resolved before the comparison, so a link inside the root that
      // leads to another one pointing outside is passed over too. A broken link fails here.
      const fs::path target = fs::canonical(entry.path(), ec);
      if (ec || !is_under_lexically(target, *links_root)) return std::nullopt;
    }
    const fs::file_status st = fs::status(entry.path(), ec);
    return ec ? std::nullopt : std::optional(st);
  }

  void collect(const fs::path& dir) {
    if (!first_visit(dir)) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      // `skip` comes before any status look-up, so a skipped folder is neither examined nor marked
      // as seen.
      if (skip(entry)) continue;
      const auto st = status_of(*it);
      if (!st) continue;
      if (fs::is_directory(*st)) {
        collect(entry);
      } else if (fs::is_regular_file(*st)) {
        // The file is reported under the path walked, not its link target. Only folders are
        // remembered in `seen`, so a file that is also reached through a link is reported once for
        // each name.
        on_file(entry);
      }
    }
  }
};

}  // namespace

std::vector<fs::path> resolve_all(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path resolved = fs::canonical(root, ec);
    // Order and duplicates are kept, but a dropped root shifts the later ones, so positions here
    // need not match those in `roots`.
    if (!ec) out.push_back(std::move(resolved));
  }
  return out;
}

bool resolves_within(const fs::path& path, const std::vector<fs::path>& resolved_roots) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  return std::any_of(resolved_roots.begin(), resolved_roots.end(),
                     [&](const fs::path& root) { return is_under_lexically(resolved, root); });
}

std::vector<Root> resolve_roots(const std::vector<fs::path>& roots) {
  std::vector<Root> out;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path resolved = fs::canonical(root, ec);
    if (!ec) out.push_back({root, std::move(resolved)});
  }
  return out;
}

// With a root given as /data that resolves to /mnt/d, and /data/link leading to /mnt/d/x, the path
// /data/link/a.txt resolves to /mnt/d/x/a.txt and comes back as /data/x/a.txt.
std::optional<fs::path> own_path(const fs::path& path, const std::vector<Root>& roots) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  for (const auto& root : roots) {
    if (!is_under_lexically(resolved, root.resolved)) continue;
    const fs::path rest = resolved.lexically_relative(root.resolved);
    // For the root itself the relative path is ".", and appending that would give a second
    // spelling of the root.
    return rest.empty() || rest == "." ? root.given : root.given / rest;
  }
  return std::nullopt;
}

bool is_own_path(const fs::path& path, const std::vector<Root>& roots) {
  auto own = own_path(path, roots);
  return own && path_components(own->native()) == path_components(path.native());
}

// `given_` keeps every root, also those that do not resolve now, because own_path resolves the
// whole list again when its shortcut fails. Device and inode are recorded to notice later that a
// root's name leads to another folder.
RootSet::RootSet(std::vector<fs::path> roots) : given_(std::move(roots)) {
  for (Root& root : resolve_roots(given_)) {
    struct stat st {};
    if (::stat(root.resolved.c_str(), &st) != 0) continue;
    // The components must be taken before `root` is moved into the entry on the next statement.
    std::vector<std::string> parts = path_components(root.given.native());
    resolved_.push_back({std::move(root), std::move(parts), static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino)});
  }
}

std::optional<fs::path> RootSet::own_from_resolved(const fs::path& resolved) const {
  for (const auto& r : resolved_) {
    if (!is_under_lexically(resolved, r.root.resolved)) continue;
    const fs::path rest = resolved.lexically_relative(r.root.resolved);
    return rest.empty() || rest == "." ? r.root.given : r.root.given / rest;
  }
  return std::nullopt;
}

// Tries to build the resolved path from the root's known one instead of resolving every component.
// With /data resolved to /mnt/d, the path /data/sub/a.txt needs a stat of /data and an lstat of
// /data/sub and of the file, and gives /mnt/d/sub/a.txt. Leaving the loop by `break` at any point
// means full resolution below.
std::optional<fs::path> RootSet::own_path(const fs::path& path) const {
  const std::vector<std::string> parts = path_components(path.native());
  for (const auto& r : resolved_) {
    const auto& root = r.given_parts;
    if (root.size() > parts.size() || !std::equal(root.begin(), root.end(), parts.begin())) continue;
    struct stat st {};
    // The root moved, went or leads elsewhere now: everything is resolved anew.
    if (::stat(r.root.given.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != r.device ||
        static_cast<uint64_t>(st.st_ino) != r.inode)
      break;
    fs::path at = r.root.given, resolved = r.root.resolved;
    bool plain = true;
    for (size_t i = root.size(); i < parts.size() && plain; ++i) {
      // Appending ".." would only lengthen the text of both paths, and the lexical comparison
      // could then accept a path that really leaves the root.
      if (parts[i] == "..") {
        plain = false;
        break;
      }
      at /= parts[i];
      resolved /= parts[i];
      // Folders on the way and the path itself are no links: the resolved path is the root's followed by the rest.
      plain = ::lstat(at.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (i + 1 == parts.size() || S_ISDIR(st.st_mode));
    }
    if (!plain) break;
    // The path is not returned as spelled, since an earlier root in the list may hold the same
    // resolved path, and the first one names it.
    return own_from_resolved(resolved);
  }
  // The roots are resolved afresh for this one answer; `resolved_` stays as it was, so a root that
  // changed takes this way each time.
  return util::own_path(path, resolve_roots(given_));
}

bool RootSet::is_own_path(const fs::path& path) const {
  auto own = own_path(path);
  return own && path_components(own->native()) == path_components(path.native());
}

void walk_own_paths(const fs::path& folder, const std::function<bool(const fs::path&)>& skip,
                    const std::function<void(const fs::path&)>& on_file) {
  Walk walk{nullptr, skip, on_file, {}};
  walk.collect(folder);
}

void walk_within(const fs::path& folder, const fs::path& root, const std::function<bool(const fs::path&)>& skip,
                 const std::function<void(const fs::path&)>& on_file) {
  // `root` must already be resolved: link targets are compared with it in their canonical form,
  // and a root spelled through a link would match none of them.
  Walk walk{&root, skip, on_file, {}};
  walk.collect(folder);
}

}  // namespace util
