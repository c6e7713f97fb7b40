// Random version-4 UUIDs in hyphenated lower-case form.
#pragma once

#include <string>

namespace util {

std::string uuid_v4();

}  // namespace util
