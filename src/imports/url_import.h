// imports::url_import: a web page fetched once and kept in the vault folder as a Markdown document.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace imports::url_import {

struct UrlImportResult {
  std::filesystem::path path;
  std::string title;
};

inline constexpr const char* kNotAPage = "This link is not a web page. Download the file and use Add files.";
inline constexpr size_t kMaxPageBytes = 16u << 20;

// `site` is the service's web site, named in the User-Agent.
util::Result<UrlImportResult> import_url_to_vault(const std::string& vault, const std::string& url,
                                                  const std::string& site);
std::string html_to_text(const std::string& html);
std::optional<std::string> extract_title(const std::string& html);
std::string decode_entities(const std::string& text);
std::string sanitize_filename(const std::string& title);
// True for answers that are files rather than pages (PDF, images, archives), by type or by their first bytes.
bool is_file_download(const std::string& content_type, const std::string& body);

}  // namespace imports::url_import
