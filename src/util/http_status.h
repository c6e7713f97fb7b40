// util::http status texts: the standard reason phrase of each status code.
#pragma once

#include <string>
#include <string_view>

namespace util::http {

// The standard reason phrase of a status ("Not Found" for 404); empty for an unknown status.
std::string_view reason_phrase(long status);
// "404 Not Found": the code, a blank and its standard reason phrase ("<unknown status code>" for others).
std::string status_line(long status);

}  // namespace util::http
