// db::VaultFile: one row of the files table, and its JSON form for the front end and MCP clients.
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// A file row's indexing state. Stored and sent to the front end as its text (the front end's FileStatus
// type lists the same four).
enum class FileStatus { Pending, Processing, Indexed, Error };

// "pending", "processing", "indexed" or "error".
std::string_view to_text(FileStatus status);
// The status a stored text names; absent for any other text.
std::optional<FileStatus> file_status_from_text(std::string_view text);

struct VaultFile {
  std::string id;
  std::string path;
  std::string name;
  std::optional<std::string> mime;
  int64_t size_bytes = 0;
  FileStatus status = FileStatus::Pending;
  std::optional<std::string> error_message;
  int64_t chunk_count = 0;
  int64_t updated_at = 0;
  int64_t created_at = 0;

  bool operator==(const VaultFile&) const = default;
};

// Compact JSON object with the ten keys in declaration order.
std::string to_json(const VaultFile& file);
std::string to_json(const std::vector<VaultFile>& files);

// A file list already in its JSON form, shared with the cache that keeps it.
struct FileListJson {
  std::shared_ptr<const std::string> text;
};
inline std::string to_json(const FileListJson& list) { return list.text ? *list.text : std::string("[]"); }

}  // namespace db
