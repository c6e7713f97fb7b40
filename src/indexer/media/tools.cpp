#include "indexer/media/tools.h"

#include "account/home.h"
#include "util/path_text.h"
#include "util/process.h"
#include "util/unicode_text.h"

#include <cctype>

namespace fs = std::filesystem;

namespace indexer::media::tools {

const std::vector<fs::path> kFfmpegCandidates = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"};
const std::vector<fs::path> kYtDlpCandidates = {"/opt/homebrew/bin/yt-dlp", "/usr/local/bin/yt-dlp"};
const std::vector<fs::path> kWhisperCliCandidates = {"/opt/homebrew/bin/whisper-cli", "/usr/local/bin/whisper-cli"};
const std::vector<fs::path> kWhisperCandidates = {"/opt/homebrew/bin/whisper", "/usr/local/bin/whisper"};
const std::vector<fs::path> kTesseractCandidates = {"/opt/homebrew/bin/tesseract", "/usr/local/bin/tesseract",
                                                    "C:\\Program Files\\Tesseract-OCR\\tesseract.exe"};

namespace {

util::Result<fs::path> home_subdir(const char* name) {
  fs::path dir = account::lirvex_home() / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::err(ec.message());
  return dir;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

util::Result<fs::path> lirvex_bin_dir() { return home_subdir("bin"); }
util::Result<fs::path> lirvex_models_dir() { return home_subdir("models"); }

std::optional<fs::path> which(const std::string& name) {
  auto out = util::process::run({"which", name});
  if (!out || !out->success()) return std::nullopt;
  std::string text = util::lossy_utf8(out->out);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string_view trimmed = util::trim(line);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(trimmed);
}

std::optional<fs::path> lookup_tool(const std::string& name, const std::vector<fs::path>& candidates) {
  if (auto bin = lirvex_bin_dir()) {
    if (is_file(*bin / name)) return *bin / name;
    std::error_code ec;
    fs::directory_iterator it(*bin, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().native();
      if (util::is_valid_utf8(entry) && same_ignoring_ascii_case(entry, name) && is_file(it->path()))
        return it->path();
    }
  }
  if (auto found = which(name)) return found;
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  return std::nullopt;
}

util::Result<fs::path> find_ffmpeg() {
  if (auto p = lookup_tool("ffmpeg", kFfmpegCandidates)) return *p;
  return util::err("ffmpeg is required for video transcription. Open Features and install Video & audio.");
}

util::Result<fs::path> find_whisper_cli() {
  if (auto p = lookup_tool("whisper-cli", kWhisperCliCandidates)) return *p;
  if (auto p = lookup_tool("whisper", kWhisperCandidates)) return *p;
  return util::err("whisper-cli not found. Open Features and install Video & audio transcription.");
}

}  // namespace indexer::media::tools
