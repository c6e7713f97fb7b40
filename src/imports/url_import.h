// imports::url_import: a web page fetched once and kept in the vault folder as a Markdown document.
#pragma once

#include "imports/settings.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace imports::url_import {

struct UrlImportResult {
  std::filesystem::path path;
  std::string title;
};

inline constexpr const char* kNotAPage = "This link is not a web page. Download the file and use Add files.";
inline constexpr size_t kMaxPageBytes = 16u << 20;
inline constexpr const char* kPageTooLarge = "This page is larger than 16 MiB and was not imported.";
// Longest title kept, in characters: it becomes the note's heading, the file name and the message.
inline constexpr size_t kMaxTitleChars = 300;

// `site` is the service's web site, named in the User-Agent.
util::Result<UrlImportResult> import_url_to_vault(const std::string& vault, const std::string& url,
                                                  const std::string& site, const Settings& settings);
std::string html_to_text(const std::string& html);
// At most kMaxTitleChars characters.
std::optional<std::string> extract_title(const std::string& html);
std::string decode_entities(const std::string& text);
std::string sanitize_filename(const std::string& title);


}  // namespace imports::url_import
