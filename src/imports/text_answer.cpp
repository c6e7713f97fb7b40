#include "imports/text_answer.h"

#include "util/http.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <iterator>

namespace imports::text_answer {
namespace {

// The first bytes of common binary file formats, strict enough that a text about them is not mistaken for one.
bool starts_like_a_binary_file(std::string_view body) {
  static const std::string_view kMagic[] = {"PK\x03\x04", "\x1f\x8b\x08", "\x89PNG\r\n", "\xFF\xD8\xFF",
                                            "GIF87a", "GIF89a", "7z\xBC\xAF\x27\x1C", "Rar!\x1A\x07",
                                            "\xFD" "7zXZ", "\x7F" "ELF", "RIFF", "OggS", "fLaC", "ID3"};
  if (std::any_of(std::begin(kMagic), std::end(kMagic), [&](std::string_view m) { return body.starts_with(m); })) {
    return true;
  }
  auto digit_at = [&](size_t at) { return body.size() > at && body[at] >= '0' && body[at] <= '9'; };
  if (body.starts_with("%PDF-") && digit_at(5)) return true;
  return body.starts_with("BZh") && digit_at(3) && body.substr(4, 6) == "1AY&SY";
}

// Form feed, carriage return and escape occur in real text files; these do not.
bool is_binary_control(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// More than a quarter of the characters replaced: what is left is not the page's text in any reading.
bool mostly_undecodable(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t replaced = 0;
  for (size_t at = text.find(kReplacement); at != std::string_view::npos; at = text.find(kReplacement, at + 3)) {
    ++replaced;
  }
  return replaced > 0 && replaced * 4 > util::count_chars(text);
}

}  // namespace

bool is_text_type(std::string_view type) {
  if (type.empty() || type.starts_with("text/")) return true;
  static constexpr std::string_view kTextTypes[] = {"application/xhtml+xml", "application/xml", "application/json",
                                                    "application/javascript", "application/x-javascript",
                                                    "application/ecmascript"};
  if (std::find(std::begin(kTextTypes), std::end(kTextTypes), type) != std::end(kTextTypes)) return true;
  return type.starts_with("application/") && (type.ends_with("+xml") || type.ends_with("+json"));
}

util::Result<std::string> read(std::string_view body, std::string_view content_type, size_t max_bytes) {
  auto not_text = [] { return util::err("the answer is not text", util::ErrorKind::damaged); };
  if (starts_like_a_binary_file(body)) return not_text();
  // Judged on the decoded text, so that a page in UTF-16 is judged by its characters rather than its bytes.
  std::string text = util::http::decode_body(body, content_type);
  if (std::any_of(text.begin(), text.end(), [](char c) { return is_binary_control(static_cast<unsigned char>(c)); })) {
    return not_text();
  }
  if (mostly_undecodable(text)) return not_text();
  if (text.size() > max_bytes) return util::err("the text is larger than its limit", util::ErrorKind::too_large);
  return util::without_controls(std::move(text));
}

}  // namespace imports::text_answer
