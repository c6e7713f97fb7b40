// platform::Dialogs: the native folder and file pickers and a confirmation. Calls block until the user answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen folder, or nothing when cancelled. The picker opens at `start` (the current vault, say), or at
  // the home folder when it is empty or gone.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                           const std::filesystem::path& start) = 0;
  // The chosen files (several may be chosen), or an empty list when cancelled.
  virtual std::vector<std::filesystem::path> pick_files(const std::string& title,
                                                        const std::vector<FileFilter>& filters) = 0;
  // Asks a yes-or-no question; true only when the user agrees.
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
};

}  // namespace platform
