/*
 * Opens and reads files under a size limit, and renders the statistics block that the parsers
 * return. The limit is checked twice: open_limited compares the size the system reports, and
 * read_file_limited counts the bytes that really arrive. Failures carry the system's own error
 * text, or the too_large kind when a limit is passed.
 */
#include "indexer/parsers/file_read.h"

#include "util/unicode_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace indexer::parsers {
namespace {

// Rounds up so that a file one byte over a 64 MiB limit is reported as 65 MiB, not as 64.
uint64_t mib_rounded_up(uint64_t bytes) { return (bytes + (1ull << 20) - 1) >> 20; }

}  // namespace

std::string system_error_text(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

util::Error too_large(uint64_t size, uint64_t limit) {
  return util::err("File is too large to index (" + std::to_string(mib_rounded_up(size)) +
                       " MiB; the limit for this kind of file is " + std::to_string(limit >> 20) + " MiB)",
                   util::ErrorKind::too_large);
}

util::Result<util::UniqueFd> open_limited(const std::filesystem::path& path, uint64_t limit) {
  // Non-blocking open so that a FIFO without a writer cannot hang the worker; regular files ignore the flag.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return util::err(system_error_text(errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks apply to the very file that will be
  // read.
  if (::fstat(fd.get(), &st) != 0) return util::err(system_error_text(errno));
  // Opening a directory read-only succeeds, so the error has to be produced here.
  if (S_ISDIR(st.st_mode)) return util::err(system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return util::err("Not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return too_large(size, limit);
  return fd;
}

util::Result<std::string> read_file_limited(const std::filesystem::path& path, uint64_t limit) {
  auto fd = open_limited(path, limit);
  if (!fd) return std::move(fd).take_error();
  struct stat st {};
  // Only a hint for reserve: if fstat fails, 0 merely costs some reallocations.
  const size_t expected = ::fstat(fd->get(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;

  std::string data;
  data.reserve(expected);
  char block[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd->get(), block, sizeof block);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      return util::err(system_error_text(errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (data.size() + static_cast<size_t>(n) > limit) {
      // Checked before the append, so data never holds more than limit bytes; exactly limit bytes
      // are accepted.
      return too_large(data.size() + static_cast<size_t>(n), limit);
    }
    data.append(block, static_cast<size_t>(n));
  }
  return data;
}

// White-space-only lines are not counted, so "a b\n\nc" has two non-empty lines, yet the text
// itself is appended unchanged.
std::string render_document_stats(std::string_view text) {
  size_t non_empty_lines = 0;
  for (std::string_view line : util::split_lines(text)) {
    if (!util::trim(line).empty()) ++non_empty_lines;
  }
  std::string out = "## Document stats\n\n- Characters: ";
  out += std::to_string(util::count_chars(text));
  out += "\n- Words: ";
  out += std::to_string(util::split_white_space(text).size());
  out += "\n- Non-empty lines: ";
  out += std::to_string(non_empty_lines);
  out += "\n\n## Full text\n\n";
  out.append(text);
  return out;
}

}  // namespace indexer::parsers
