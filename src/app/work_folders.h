// The work folders that the application's helpers keep in the system temporary folder, cleared of what ended
// processes left there.
#pragma once

#include <cstddef>
#include <filesystem>

namespace app {

// Removes every work folder (transcriptions, video downloads, installer downloads) that no running process
// holds; a verified installer left for the user stays a week. The number removed.
size_t remove_abandoned_work_folders(const std::filesystem::path& temp);

}  // namespace app
