// platform::gtk::GtkDialogs: native folder and file pickers (GtkFileChooserNative, portal-aware) and questions.
#pragma once

#include "platform/dialogs.h"

#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace platform::gtk {

class GtkDialogs : public platform::Dialogs {
 public:
  // `parent` gives the window the pickers belong to (may answer null).
  explicit GtkDialogs(std::function<GtkWindow*()> parent);
  std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                   const std::filesystem::path& start) override;
  std::vector<std::filesystem::path> pick_files(const std::string& title,
                                                const std::vector<platform::FileFilter>& filters) override;
  bool confirm(const std::string& title, const std::string& message) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace platform::gtk
