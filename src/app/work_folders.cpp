#include "app/work_folders.h"

#include "commands/update_package.h"
#include "imports/youtube_download.h"
#include "indexer/media/whisper.h"
#include "util/private_folder.h"

#include <chrono>

namespace app {

size_t remove_abandoned_work_folders(const std::filesystem::path& temp) {
  // A kept installer is the user's to open by hand for a while; a partial one of an ended download goes too.
  constexpr auto kKeptInstallerAge = std::chrono::hours(24 * 7);
  size_t removed = util::remove_abandoned_private_folders(temp, indexer::media::whisper::kWorkFolderPrefix);
  removed += util::remove_abandoned_private_folders(temp, imports::youtube::kWorkFolderPrefix);
  removed += util::remove_abandoned_private_folders(
      temp, commands::kUpdateFolderPrefix, std::chrono::duration_cast<std::chrono::seconds>(kKeptInstallerAge));
  return removed;
}

}  // namespace app
