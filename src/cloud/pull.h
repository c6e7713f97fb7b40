// cloud::sync, the pull: what one pull did, its answer to the window, and the names its files get in the
// vault's "_from_cloud" folder.
#pragma once

#include "db/database.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::sync {

// Pulls in a row a document may fail in a way that may pass (a network error, a write refused) before it is
// skipped and the pull position moves on without it.
inline constexpr uint32_t kMaxPullTries = 3;

// What one pull did: the files it wrote and, per file it could not write, "{name}: {reason}", split into
// failures that may pass (they hold the cursor, so the file comes again), those that never will, and those
// that kept failing for kMaxPullTries pulls and are skipped.
struct PullOutcome {
  uint32_t written = 0;
  bool cancelled = false;
  std::vector<std::filesystem::path> written_files;
  std::vector<std::string> failures;
  std::vector<std::string> dropped;
  std::vector<std::string> skipped;
};

struct SyncPullResult {
  uint32_t written = 0;
  bool cancelled = false;
  std::string message;
};
std::string to_json(const SyncPullResult& result);
SyncPullResult pull_result(const PullOutcome& outcome);

// A name part of a pulled file with the characters that a vault's file system may refuse ("/", "\", ":",
// "?", "*", '"', "<", ">", "|", control characters) replaced by "_".
std::string pulled_name_part(std::string_view part);

// File names have at most this many bytes where the file system does not say less.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxExtensionBytes = 16;
// "{id}_{part}{suffix}", each through pulled_name_part, cut to `limit` bytes on a character boundary: the part
// gives way first, then the id; the suffix is kept whenever the id leaves room for it.
std::string pulled_file_name(std::string_view id, std::string_view part, std::string_view suffix,
                             size_t limit = kMaxNameBytes);
// The name of a pulled original: pulled_file_name with the name's extension (up to kMaxExtensionBytes) as suffix.
std::string pulled_original_name(std::string_view id, std::string_view name, size_t limit = kMaxNameBytes);

// Whether two paths name one file (device and inode), whatever their spelling; links are not followed.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
using SameFile = std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>;

// Removes what an earlier pull wrote into `folder` under `old_name` for a document whose file is now
// `written`: that file unless it is `written` itself (`same` decides), and for an original (`notes`: the notes
// in the folder by the archived file each stands for) the note made of it and its archived copy, unless the
// user edited that note. True when something went.
bool remove_renamed(db::Database& db, const std::filesystem::path& folder, const std::string& old_name,
                    const std::filesystem::path& written, const std::map<std::string, std::filesystem::path>* notes,
                    const SameFile& same = same_file);

// The longest file name the folder's file system takes (at most kMaxNameBytes).
size_t name_limit(const std::filesystem::path& folder);

}  // namespace cloud::sync
