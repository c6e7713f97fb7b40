// Errors made from the system's error numbers keep what the number means for callers that decide on it.
#pragma once

#include "util/result.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace util {

inline ErrorKind errno_kind(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT: return ErrorKind::full_disk;
    case ENOENT: return ErrorKind::not_found;
    case EBUSY:
    case ETXTBSY: return ErrorKind::busy;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case ECANCELED: return ErrorKind::cancelled;
    default: return ErrorKind::other;
  }
}

inline ErrorKind error_code_kind(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category() ? errno_kind(ec.value())
                                                                                            : ErrorKind::other;
}

// The system's own text for `ec` after `prefix`, with its kind.
inline Error system_err(const std::error_code& ec, const std::string& prefix = {}) {
  return err(prefix + ec.message(), error_code_kind(ec));
}
inline Error errno_err(int code, const std::string& prefix = {}) {
  return system_err(std::error_code(code, std::generic_category()), prefix);
}

}  // namespace util
