// cloud::sync, the backup: its limits, its result, and the text and original file it sends for a vault file.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::sync {

// Limits of one backup run.
inline constexpr uint32_t kMaxRounds = 8;
inline constexpr size_t kTextsPerRound = 12;
inline constexpr size_t kOriginalsPerRound = 8;
inline constexpr size_t kMaxTextChars = 180000;
inline constexpr const char* kCutMarker = "\n\n_[truncated for cloud sync size limit]_";

struct SyncPushResult {
  uint32_t ingested = 0;
  uint32_t skipped = 0;
  uint32_t originals_uploaded = 0;
  uint32_t rounds = 0;
  bool cancelled = false;
  std::string message;
};
std::string to_json(const SyncPushResult& result);
SyncPushResult cancelled_push_result(uint32_t ingested, uint32_t skipped, uint32_t originals_uploaded,
                                     uint32_t rounds);

// The file that stands for a vault file as its original: a companion note's archived source file, else the
// file itself; none when the file cannot be examined.
std::optional<std::filesystem::path> resolve_original_path(const std::filesystem::path& path);

// The searchable text sent for a file: its chunks joined by blank lines, cut after kMaxTextChars.
std::string cloud_text(const std::vector<std::string>& chunks);
// Lowercase hexadecimal SHA-256.
util::Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace cloud::sync
