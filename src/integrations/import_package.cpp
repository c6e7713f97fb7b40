/*
 * Fetches the description of an import package from the service and downloads its files into the
 * user's vault. The description is decoded strictly, shown to the user when a confirm callback is
 * given, and then worked through one file at a time: clean the relative path, create its folders,
 * download to a temporary file, place it under a free name, queue it. The first error ends the
 * import, but files placed before it stay in the vault and remain queued. Empty downloads are
 * passed over without an error.
 */
#include "integrations/import_package.h"

#include "account/home.h"
#include "util/http.h"
#include "util/json.h"
#include "util/place_file.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace integrations::import_package {

namespace {

namespace fs = std::filesystem;

// The relative path decides where the file goes; the name is the fallback for it and the label in
// error messages.
struct PackageFile {
  std::string name;
  std::string rel_path;
  std::string download_url;
};

struct PackageResponse {
  std::string provider;
  std::string label;
  std::vector<PackageFile> files;
};

// The id is appended to a request path as it is, so only hex digits and hyphens may pass. Both a
// 36-character UUID and its 32 bare digits fit; there is no upper limit.
bool valid_package_id(const std::string& id) {
  if (id.size() < 32) return false;
  for (unsigned char c : id) {
    if (!std::isxdigit(c) && c != '-') return false;
  }
  return true;
}

bool required_text(const util::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent and null both pass; a present value must satisfy the given type test. A size_bytes of -1
// or 1.5 therefore fails.
bool optional_member_fits(const util::Json& object, const char* key, bool (util::Json::*is_type)() const) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || ((*it).*is_type)();
}

// One malformed file entry refuses the whole package, so nothing is downloaded from a
// half-understood description. The package id, sizes and content types are checked for shape but
// not carried into the result.
util::Result<PackageResponse> decode_package(const std::string& body) {
  util::Json j;
  std::string error;
  if (!util::json_parse(body, j, &error)) return util::err("error decoding response body: " + error);
  const char* shape = "error decoding response body: not an import package";
  PackageResponse out;
  std::string package_id;
  if (!j.is_object() || !required_text(j, "package_id", package_id) || !required_text(j, "provider", out.provider) ||
      !required_text(j, "label", out.label) || !j.contains("files") || !j["files"].is_array()) {
    return util::err(shape);
  }
  for (const auto& f : j["files"]) {
    PackageFile file;
    if (!f.is_object() || !required_text(f, "name", file.name) || !required_text(f, "rel_path", file.rel_path) ||
        !required_text(f, "download_url", file.download_url) ||
        !optional_member_fits(f, "size_bytes", &util::Json::is_number_unsigned) ||
        !optional_member_fits(f, "content_type", &util::Json::is_string)) {
      return util::err(shape);
    }
    out.files.push_back(std::move(file));
  }
  return out;
}

// "google_drive" as the user reads it: "google drive".
std::string provider_label(std::string provider) {
  for (char& c : provider) {
    if (c == '_') c = ' ';
  }
  return provider;
}

std::string note_for(const PackageResponse& package, uint64_t count) {
  return "Imported " + std::to_string(count) + " file(s) from " + provider_label(package.provider) + " (" +
         package.label + ")";
}

// Addresses handed out for one transfer: https, or http to this computer.
bool acceptable_transfer_address(const std::string& url) {
  // rfind from position 0 can match only at the very start, so it is a prefix test. An https
  // address must also yield an origin.
  return url.rfind("https://", 0) == 0 ? !util::http::origin_of(url).empty() : util::http::is_loopback_http(url);
}

// Downloads into a hidden temporary file beside `dest`, then places it under a free name. Nothing (no
// error) when the body is empty.
util::Result<std::optional<fs::path>> download_into(const PackageFile& file, const fs::path& dest) {
  std::string tmp_text = (dest.parent_path() / ".lirvex-import-XXXXXX").native();
  util::UniqueFd out{::mkostemp(tmp_text.data(), O_CLOEXEC)};
  if (!out.valid()) return util::err("Could not write " + file.name + ": " + std::strerror(errno));
  // mkostemp has replaced the X's in tmp_text by now; a path made before the call would name the
  // wrong file.
  const fs::path tmp(tmp_text);
  int write_error = 0;
  size_t written = 0;
  util::http::Request request;
  request.url = file.download_url;
  request.options = util::http::transfer_options(file.download_url);
  request.sink = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      // write may take fewer bytes than offered, so the accepted part is cut off and the rest
      // tried again. An interrupted call is simply repeated.
      ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = errno;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      written += static_cast<size_t>(n);
    }
    return true;
  };
  auto sent = util::http::send(request);
  auto drop = [&] { ::unlink(tmp.c_str()); };
  // Looked at before the transfer's own result, so a full disk is reported as a write error and
  // not as a failed download.
  if (write_error) {
    drop();
    return util::err("Could not write " + file.name + ": " + std::strerror(write_error));
  }
  if (!sent.ok()) {
    drop();
    return util::err(util::http::without_addresses(sent.error()));
  }
  if (!sent.value().success()) {
    drop();
    return util::err("Download failed (" + util::http::status_line(sent.value().status) + ")");
  }
  // Comes after the status check, so an error answer without a body still counts as a failure.
  if (written == 0) {
    drop();
    return std::optional<fs::path>();
  }
  // Closed by hand because some file systems report a failed write only at close; the file must
  // not get its final name before that.
  if (int code = out.close(); code != 0) {
    drop();
    return util::err("Could not write " + file.name + ": " + std::strerror(code));
  }
  fs::path target = dest;
  // The name was free when it was chosen, but another program may have taken it during the
  // download. EEXIST then asks for a new free name, and after 64 lost races the import gives up.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int code = util::place_without_replacing(tmp, target);
    if (code == 0) return std::optional<fs::path>(target);
    if (code != EEXIST) {
      drop();
      return util::err("Could not write " + file.name + ": " + std::strerror(code));
    }
    target = account::unique_dest_path(dest.parent_path(), dest.filename().string());
  }
  drop();
  return util::err("Could not write " + file.name + ": " + std::strerror(EEXIST));
}

}  // namespace

// Splits at both kinds of slash and rebuilds a relative path: "/a\./b:c.txt" becomes "a/b_c.txt".
// A leading slash only yields an empty piece, which is dropped, so the result cannot be absolute.
// Text with no usable piece gives nothing.
std::optional<fs::path> sanitize_rel_path(const std::string& text) {
  fs::path out;
  size_t start = 0;
  bool any = false;
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    std::string piece(util::trim(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    // A ".." refuses the whole path instead of being resolved. A NUL would cut the name short in
    // the C calls that take it later.
    if (piece == ".." || piece.find('\0') != std::string::npos) return std::nullopt;
    for (char& c : piece) {
      if (c == ':') c = '_';
    }
    out /= piece;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Creates the folders of `rel` one level at a time, so each can be checked before the next is made
// inside it. The vault itself must already exist. The folders stay even if the download then fails
// or is empty.
util::Result<fs::path> unique_nested_dest(const fs::path& vault, const fs::path& rel) {
  std::string name = rel.has_filename() ? rel.filename().string() : std::string("file");
  fs::path folder = vault;
  for (const auto& part : rel.parent_path()) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return util::err(std::strerror(errno));
    // A link on the way could lead the file out of the vault.
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails the directory test below.
    if (::lstat(folder.c_str(), &st) != 0) return util::err(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return util::err(std::strerror(ENOTDIR));
  }
  return account::unique_dest_path(folder, name);
}

util::Result<ImportResult> import_package_to_vault(auth::supabase::SessionStore& session,
                                                   const std::optional<std::string>& user_id,
                                                   const std::optional<std::string>& vault,
                                                   const QueueWritten& queue, const std::string& package_id,
                                                   const Confirm& confirm) {
  // The id and vault are checked first, so a call that cannot succeed asks for no token and sends
  // no request.
  if (!valid_package_id(package_id)) return util::err("Invalid package id");
  if (!vault) return util::err("Choose a vault folder first");
  auto token = session.ensure_access_token_for(user_id);
  if (!token.ok()) return std::move(token).take_error();

  util::http::ServiceClient client(session.api_base());
  auto answer = client.get("/api/desktop/import/package/" + package_id, token.value());
  if (!answer.ok()) return std::move(answer).take_error();
  if (!answer.value().success()) {
    return util::err("Could not load import package: " + std::string(util::first_chars(answer.value().body, 200)));
  }
  auto package = decode_package(answer.value().body);
  if (!package.ok()) return std::move(package).take_error();
  if (package.value().files.empty()) return util::err("Import package has no files");
  const PackageResponse& described = package.value();
  // Asked before any folder is made or file fetched; an empty callback means no question.
  if (confirm && !confirm({provider_label(described.provider), described.label, described.files.size()})) {
    return util::err("Import cancelled");
  }

  uint64_t count = 0;
  for (const auto& file : package.value().files) {
    auto rel = sanitize_rel_path(file.rel_path);
    if (!rel) rel = sanitize_rel_path(file.name);
    if (!rel) return util::err("Unsafe path for " + file.name);
    auto dest = unique_nested_dest(*vault, *rel);
    if (!dest.ok()) return std::move(dest).take_error();
    if (!acceptable_transfer_address(file.download_url)) return util::err("Unsafe download address for " + file.name);
    auto placed = download_into(file, dest.value());
    if (!placed.ok()) return std::move(placed).take_error();
    // An empty body: no file was placed, so it is neither queued nor counted.
    if (!placed.value()) continue;
    if (queue) queue(*placed.value());
    ++count;
  }
  // Reached when every listed file turned out empty.
  if (count == 0) return util::err("No files could be written to the vault");
  return ImportResult{count, note_for(package.value(), count)};
}

}  // namespace integrations::import_package
