// imports::text_answer: what an answer that should be text has to be before any of it is kept: not a binary
// file, not mostly bytes that decode to nothing, within its size limit once decoded, and cleaned of control
// characters. Pages and caption tracks pass the same rule.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace imports::text_answer {

// A declared type taken as text: text/*, XML, JSON, script, or none declared. `type` is the media type alone,
// lower case, without parameters.
bool is_text_type(std::string_view type);

// The answer's text, decoded by the charset its Content-Type names (UTF-8 when none) and without control
// characters but tab and line feed. Kind `damaged` when the bytes are not text (a known binary file format, a
// binary control byte anywhere, or mostly bytes that do not decode); kind `too_large` when the decoded text
// would be longer than `max_bytes`.
util::Result<std::string> read(std::string_view body, std::string_view content_type, size_t max_bytes);

}  // namespace imports::text_answer
