/*
 * Turns a tag and a message into one escaped line and writes it to standard error under a
 * process-wide lock.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace util::log {
namespace {

std::mutex write_mutex;  // constant-initialised: usable from static initialisers and exiting threads alike

}  // namespace

std::string line(std::string_view tag, std::string_view message) {
  std::string out;
  out.reserve(tag.size() + message.size() + 4);
  out += '[';
  out += tag;
  out += "] ";
  for (const char c : message) {
    // As unsigned values, bytes from 0x80 up, the parts of UTF-8 characters, do not fall below
    // 0x20 and pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

void write(std::string_view tag, std::string_view message) {
  const std::string text = line(tag, message);
  std::lock_guard lock(write_mutex);
  size_t done = 0;
  // write may take only part of the line; the rest follows while the lock is held, so lines of
  // other threads do not cut in.
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    done += size_t(n);
  }
}

}  // namespace util::log
