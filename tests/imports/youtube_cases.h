// What the video-import tests share: one video, its link, a caption track, and looks at the files written.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace youtube_cases {

inline constexpr const char* kId = "AbCdEf12345";
inline const std::string kLink = std::string("https://www.youtube.com/watch?v=") + kId;
inline const std::string kXml =
    "<transcript><text start=\"0\"> a </text><text start=\"1\">b\nc</text></transcript>";

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace youtube_cases
