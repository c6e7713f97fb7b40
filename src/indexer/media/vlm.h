// indexer::media::vlm: the optional picture model pack (a private Python environment with a small
// script) that describes a picture, and the "## Visual understanding" section made from its answer.
#pragma once

#include "indexer/media/tools.h"
#include "util/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace indexer::media::vlm {

struct VlmObject {
  std::string label;
  std::vector<float> box;
};
struct VlmOcr {
  std::string text;
};
struct VlmResult {
  std::string caption;
  std::vector<VlmObject> objects;
  std::vector<VlmOcr> ocr;
};

using Progress = std::function<void(const std::string& message, int percent)>;
// The install fetches the model repository's code at the settings' vision revision; an empty one stops it.
util::Status install_vision_pack(const tools::Settings& settings, const Progress& progress);
bool vision_ready();
std::filesystem::path venv_python();
std::filesystem::path huggingface_home();
util::Result<std::filesystem::path> vision_script_path(const tools::Settings& settings);
bool python_is_supported(const tools::Settings& settings, const std::filesystem::path& python);
util::Status pip_install(const tools::Settings& settings, const std::filesystem::path& python,
                         const std::vector<std::string>& arguments);
std::string real_error(const std::string& error_output);
std::optional<std::string> describe_image(const tools::Settings& settings, const std::filesystem::path& image);
std::string render_vlm_markdown(const VlmResult& result);
// The answer line as a result; absent when it is not one valid JSON object (or repeats a member).
std::optional<VlmResult> parse_answer(const std::string& line);

}  // namespace indexer::media::vlm
