// platform::FolderEvents: recursive change notification for folder trees (the Linux layer uses inotify).
#pragma once

#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One item of the event stream.
struct FolderEvent {
  enum class Kind {
    Create,    // a file or folder appeared (also the target name of a move into the tree)
    Modify,    // content or attributes changed, or a writer closed the file
    Remove,    // deleted
    Rename,    // the old name of a move (the path may come back)
    Overflow,  // events were lost; `paths` holds the watched roots, which were walked again
    Error,     // the notifier reported a problem; `error` says what
    Timeout,   // nothing arrived in time
    Closed,    // the stream ended
  };
  Kind kind = Kind::Timeout;
  std::vector<std::filesystem::path> paths;
  bool is_dir = false;
  std::string error;
  // The same number on the Rename and the Create of one move inside the watched trees; 0 otherwise.
  uint32_t cookie = 0;
};

class FolderEvents {
 public:
  virtual ~FolderEvents() = default;
  // Watches a folder tree: folders that appear later are watched too, folders that leave are dropped.
  virtual util::Status watch(const std::filesystem::path& root) = 0;
  // The next item, waiting at most `timeout` (kWaitForever: until one comes), or Timeout when nothing came or
  // interrupt() was called.
  virtual FolderEvent next(std::chrono::milliseconds timeout) = 0;
  // Makes a waiting next() (or the next one to wait) return at once; callable from any thread.
  virtual void interrupt() = 0;

  static constexpr std::chrono::milliseconds kWaitForever{-1};
};

// Folders for which `skip_folder` is true get no watch and are not entered.
using SkipFolder = std::function<bool(const std::filesystem::path&)>;

util::Result<std::unique_ptr<FolderEvents>> open_folder_events(SkipFolder skip_folder);

}  // namespace platform
