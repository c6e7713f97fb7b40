// liblirvex_zip.so: util::zip through libzip.
#include "util/zip_module.h"
#include "util/build_identity.h"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

using util::zip::EntryRead;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// The text is copied into a string before zip_error_fini, because libzip's message belongs to the
// error object.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

EntryRead read_entry(int fd, const char* name, std::size_t max_bytes, std::string* content, std::string* error) {
  int code = 0;
  // On success the archive owns the descriptor; on failure it is still ours.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!archive) {
    ::close(fd);
    *error = zip_code_text(code);
    return EntryRead::NotArchive;
  }
  // Declared after the archive, so it is destroyed first: the entry is closed before the archive
  // it reads from.
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen(archive.get(), name, 0));
  if (!entry) return EntryRead::NoEntry;

  // A small archive may unpack to gigabytes; read the entry in blocks up to the bound.
  content->clear();
  char block[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(entry.get(), block, sizeof block);
    if (n < 0) {
      *error = zip_file_strerror(entry.get());
      return EntryRead::Unreadable;
    }
    if (n == 0) return EntryRead::Ok;
    // Checked before the append, so content never grows past max_bytes. With a bound of 100000, a
    // block of 65536 bytes fits, and a further 40000 would make 105536 and end in TooLarge, with
    // the first block still in content.
    if (content->size() + static_cast<std::size_t>(n) > max_bytes) return EntryRead::TooLarge;
    content->append(block, static_cast<std::size_t>(n));
  }
}

bool fail(std::string* error, std::string why) {
  *error = std::move(why);
  return false;
}

// Unpacks entry by entry and stops at the first failure; files written before it stay in the
// folder. Names that are refused and symbolic links are passed over without an error.
bool extract(const char* archive_text, const char* folder_text, std::string* error) {
  const fs::path archive(archive_text), folder(folder_text);
  // Opened once only to get the system's reason for a file that cannot be read; later failures to
  // open are reported as an invalid zip.
  std::ifstream probe(archive, std::ios::binary);
  if (!probe) return fail(error, std::strerror(errno));
  probe.close();
  int code = 0;
  std::unique_ptr<zip_t, int (*)(zip_t*)> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code), zip_close);
  if (!zip) return fail(error, "Invalid zip: " + zip_code_text(code));
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return fail(error, zip_strerror(zip.get()));
    const std::string stored = st.name ? st.name : "";
    // Only relative names that stay inside the folder.
    fs::path rel(stored);
    bool enclosed = !stored.empty() && !rel.is_absolute() && stored.find('\\') == std::string::npos;
    // A ".." part anywhere refuses the name, so "a/../b" is left out although it would end inside
    // the folder.
    for (const auto& part : rel) enclosed = enclosed && part != "..";
    if (!enclosed) continue;
    // Entries stored as symbolic links (Unix mode in the external attributes) are not made.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The upper 16 bits hold the Unix mode. For a link with mode 0120777, the mask 0170000 leaves
    // 0120000, the file type of a symbolic link.
    if (zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000)
      continue;
    const fs::path out = folder / rel;
    std::error_code ec;
    // A trailing slash marks a folder entry. back() needs a name that is not empty, which the
    // enclosed check has ensured.
    if (stored.back() == '/') {
      fs::create_directories(out, ec);
      if (ec) return fail(error, ec.message());
      continue;
    }
    // An archive may hold "a/b.txt" without an entry for "a/", so the parents are made here.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail(error, ec.message());
    // A link already on disk in the way is replaced, never written through.
    if (fs::is_symlink(fs::symlink_status(out, ec))) fs::remove(out, ec);
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0),
                                                            zip_fclose);
    if (!entry) return fail(error, zip_strerror(zip.get()));
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) return fail(error, std::strerror(errno));
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(entry.get(), buf, sizeof buf)) > 0) file.write(buf, n);
    if (n < 0) return fail(error, zip_file_strerror(entry.get()));
    // A failed write leaves the stream in a failed state, and close flushes what is still
    // buffered, so one check after it covers both.
    file.close();
    if (!file) return fail(error, std::strerror(errno));
  }
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* lirvex_zip_entry_for_build(const char* build) {
  using namespace util::zip::detail;
  // Static, because the caller keeps using the table through the returned pointer.
  static const ZipEntry entry{read_entry, extract};
  return util::same_build(build) ? &entry : nullptr;
}
