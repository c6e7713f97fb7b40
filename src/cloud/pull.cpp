#include "cloud/api_client.h"
#include "cloud/sync.h"
#include "cloud/sync_settings.h"
#include "indexer/file_kind.h"
#include "indexer/notes/note_record.h"
#include "indexer/notes/processed.h"
#include "indexer/parsers/file_read.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace cloud::sync {
namespace {

namespace fs = std::filesystem;
using detail::add_saturating;
using detail::stored_json;

constexpr const char* kCursorKey = "cloud_pull_cursor";
// {document id: pulls in a row that failed for it}
constexpr const char* kTriesKey = "cloud_pull_tries";
// {document id: {"markdown": name in _from_cloud, "original": name in _from_cloud/originals}}
constexpr const char* kFilesKey = "cloud_pull_files";

// True when the file at `path` holds exactly `bytes`.
bool file_holds(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != bytes.size() || ec) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string held(bytes.size(), '\0');
  return in.read(held.data(), static_cast<std::streamsize>(held.size())) && held == bytes;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size = fs::file_size(a, ec);
  if (ec || size != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 16), by(1 << 16);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return !x.bad() && !y.bad() && x.eof() && y.eof();
}

// The companion notes the indexer left in the originals folder, by the archived file each stands for: a pulled
// original that is already there lives on as that archived file.
std::map<std::string, fs::path> notes_by_archived_name(const fs::path& originals) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(originals, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& note = it->path();
    if (note.extension() != ".md") continue;
    if (auto archived = indexer::processed::source_line_original(note)) out.emplace(archived->filename(), note);
  }
  return out;
}

// The size above which the indexer refuses a file of this kind; nothing when it sets none.
std::optional<uint64_t> index_size_limit(const fs::path& path) {
  const auto* kind = indexer::file_kind::of_path(path);
  if (!kind) return std::nullopt;
  switch (kind->kind) {
    case indexer::file_kind::Kind::plain_text:
    case indexer::file_kind::Kind::code:
    case indexer::file_kind::Kind::markdown:
      return indexer::parsers::kMaxTextFileBytes;
    case indexer::file_kind::Kind::pdf:
    case indexer::file_kind::Kind::word:
      return indexer::parsers::kMaxDocumentFileBytes;
    default:
      return std::nullopt;
  }
}

enum class Fate { written, held, failed, lasting };
using Record = std::function<void(const fs::path&, const util::Status&, Fate)>;

// True when `archived` is `name` or the numbered name the archive gives a second file of that name
// ("{stem}-{n}{ext}").
bool archived_as(const std::string& archived, const fs::path& name) {
  if (archived == name.native()) return true;
  const std::string stem = name.stem().native() + "-", ext = name.extension().native();
  if (archived.size() <= stem.size() + ext.size() || archived.compare(0, stem.size(), stem) != 0 ||
      archived.compare(archived.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  const std::string digits = archived.substr(stem.size(), archived.size() - stem.size() - ext.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

// Downloads one original to `dest`. Once the indexer has moved an earlier copy into "_originals" behind a
// note, the same bytes change nothing, and new bytes take the place of that note and copy instead of adding
// another pair beside them; a note the user edited stays, with its copy, and the new bytes get a note of their
// own beside it. A file the indexer would refuse for its size is not kept.
Fate pull_original(db::Database& db, const std::string& url, const fs::path& dest,
                   const std::map<std::string, fs::path>& notes, size_t limit, const Record& record) {
  auto report = [&](const util::Status& status, Fate fate) {
    record(dest, status, fate);
    return fate;
  };
  std::error_code ec;
  std::vector<fs::path> earlier;
  std::vector<std::pair<fs::path, fs::path>> noted;  // {note, archived copy} of earlier copies
  if (fs::is_regular_file(fs::symlink_status(dest, ec))) {
    earlier.push_back(dest);
  } else {
    for (const auto& [archived, note] : notes) {
      if (!archived_as(archived, dest.filename())) continue;
      noted.emplace_back(note, dest.parent_path() / indexer::processed::kOriginalsFolder / archived);
      earlier.push_back(noted.back().second);
    }
  }
  // Hidden, so neither the watcher nor a folder walk takes it for a new file.
  const std::string tail = ".pulled";
  const fs::path staged = dest.parent_path() / ("." +
                                                std::string(util::first_bytes(dest.filename().native(),
                                                                              limit - 1 - tail.size())) +
                                                tail);
  bool lasting = false;
  const std::optional<uint64_t> most = index_size_limit(dest);
  auto got = api_client::download_url_to_file(url, staged, &lasting, most.value_or(util::http::kMaxFileBodyBytes));
  // Stopped as it passed the limit: its size is known only to be above it.
  if (most && got.error_kind() == util::ErrorKind::too_large) {
    return report(indexer::parsers::too_large(*most + 1, *most), Fate::lasting);
  }
  if (!got.ok()) return report(got, lasting ? Fate::lasting : Fate::failed);
  if (most) {
    const auto size = fs::file_size(staged, ec);
    if (!ec && size > *most) {
      fs::remove(staged, ec);
      return report(indexer::parsers::too_large(size, *most), Fate::lasting);
    }
  }
  if (std::any_of(earlier.begin(), earlier.end(), [&](const fs::path& e) { return same_bytes(staged, e); })) {
    fs::remove(staged, ec);
    return Fate::held;
  }
  for (const auto& [note, archived] : noted) {
    if (indexer::note_record::edited_by_user(db, archived, note)) continue;
    fs::remove(note, ec);
    fs::remove(archived, ec);
  }
  fs::rename(staged, dest, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(staged, ec);
    return report(util::err(why), Fate::failed);
  }
  return report({}, Fate::written);
}

}  // namespace

std::string to_json(const SyncPullResult& r) {
  util::OrderedJson j;
  j["written"] = r.written;
  j["cancelled"] = r.cancelled;
  j["message"] = r.message;
  return util::json_dump(j);
}

SyncPullResult pull_result(const PullOutcome& o) {
  const std::string n = std::to_string(o.written);
  // "{k} {what}: {first}[ (and {k-1} more)]"
  auto named = [](const std::vector<std::string>& files, const std::string& what) {
    std::string part = std::to_string(files.size()) + " " + what + ": " + files.front();
    if (files.size() > 1) part += " (and " + std::to_string(files.size() - 1) + " more)";
    return part;
  };
  std::string message;
  if (o.cancelled) {
    message = "Cancelled. Wrote " + n + " file(s) before stop.";
  } else if (!o.failures.empty() || !o.dropped.empty() || !o.skipped.empty()) {
    std::vector<std::string> parts;
    if (!o.failures.empty()) {
      parts.push_back(named(o.failures, "could not be saved and will be downloaded again next time"));
    }
    if (!o.dropped.empty()) parts.push_back(named(o.dropped, "could not be downloaded and will not be tried again"));
    if (!o.skipped.empty()) {
      parts.push_back(named(o.skipped, "failed " + std::to_string(kMaxPullTries) + " times and is skipped"));
    }
    message = "Wrote " + n + " file(s) into _from_cloud/, but " + parts.front();
    for (size_t i = 1; i < parts.size(); ++i) message += "; " + parts[i];
    message += ".";
  } else if (o.written > 0) {
    message = "Wrote " + n + " file(s) into _from_cloud/ (markdown and/or originals).";
  } else {
    message = "No new cloud documents to download.";
  }
  return SyncPullResult{o.written, o.cancelled, std::move(message)};
}

std::string pulled_name_part(std::string_view part) {
  std::string out(part);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("/\\:?*\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

std::string pulled_file_name(std::string_view id, std::string_view part, std::string_view suffix, size_t limit) {
  std::string head = pulled_name_part(id) + "_";
  std::string tail = pulled_name_part(suffix);
  const size_t room = limit > tail.size() ? limit - tail.size() : 0;
  if (head.size() >= room) return std::string(util::first_bytes(head + tail, limit));
  return head + std::string(util::first_bytes(pulled_name_part(part), room - head.size())) + tail;
}

std::string pulled_original_name(std::string_view id, std::string_view name, size_t limit) {
  // The extension stays, so the indexer still knows the kind of file.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) {
    return pulled_file_name(id, name, "", limit);
  }
  return pulled_file_name(id, name.substr(0, dot), name.substr(dot), limit);
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat x {}, y {};
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool remove_renamed(db::Database& db, const fs::path& folder, const std::string& old_name, const fs::path& written,
                    const std::map<std::string, fs::path>* notes, const SameFile& same) {
  bool removed = false;
  std::error_code ec;
  const fs::path old_path = folder / old_name;
  // On a case-insensitive vault "Report" and "REPORT" are one file: the one just written.
  if (!same(old_path, written)) removed |= fs::remove(old_path, ec);
  if (notes) {
    const fs::path archive = folder / indexer::processed::kOriginalsFolder;
    for (const auto& [archived, note] : *notes) {
      if (!archived_as(archived, old_name)) continue;
      // An edited note is the user's: it stays, and so does the archived copy it stands for.
      if (indexer::note_record::edited_by_user(db, archive / archived, note)) continue;
      removed |= fs::remove(note, ec);
      removed |= fs::remove(archive / archived, ec);
    }
    // A copy whose note is gone.
    if (!notes->count(old_name)) removed |= fs::remove(archive / old_name, ec);
  }
  return removed;
}

size_t name_limit(const fs::path& folder) {
  const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (most <= 0) return kMaxNameBytes;
  return std::min<size_t>(static_cast<size_t>(most), kMaxNameBytes);
}

util::Result<PullOutcome> CloudSync::pull(platform::EventSink* events, const account::WorkspaceView& bound,
                                          const fs::path& vault, const QueueWritten& queue) {
  cancel_.store(false);
  emit_progress(events, "pull", 0, 1, "Downloading from cloud…");
  const db::DatabasePtr& database = bound.db;
  std::optional<std::string> cursor;
  if (auto stored = database->get_setting(kCursorKey); stored.ok()) cursor = stored.value();
  auto answer = api_client::pull_delta(api_client::Caller(*session_, bound.user_id), device_id_, cursor);
  if (!answer.ok()) return std::move(answer).take_error();
  const util::Json& body = answer.value();

  PullOutcome out;
  util::Json tries = stored_json(*database, kTriesKey).value_or(util::Json::object());
  if (!tries.is_object()) tries = util::Json::object();
  util::Json files = stored_json(*database, kFilesKey).value_or(util::Json::object());
  if (!files.is_object()) files = util::Json::object();
  bool files_changed = false, removed_any = false, replaced = false;
  std::set<std::string> answered;                             // ids of this answer's documents
  std::map<std::string, std::vector<std::string>> may_pass;  // id: its failures that may pass

  const util::Json* documents = body.is_object() && body.contains("documents") ? &body["documents"] : nullptr;
  if (documents && documents->is_array()) {
    const fs::path folder = vault / "_from_cloud";
    const fs::path originals = folder / "originals";
    std::error_code ec;
    fs::create_directories(originals, ec);
    // Names fit the vault's own file system; hidden staging names beside them are cut to it as well.
    const size_t limit = name_limit(folder);
    std::optional<std::map<std::string, fs::path>> archived;  // read at the first original
    const auto count = static_cast<uint32_t>(std::min<size_t>(documents->size(), UINT32_MAX));
    uint32_t position = 0;
    for (const auto& doc : *documents) {
      if (cancel_.load()) {
        out.cancelled = true;
        break;
      }
      // Its account signed out, or another signed in: the rest waits for that account's next pull.
      if (!workspace_->is_current(bound.generation)) {
        out.cancelled = true;
        replaced = true;
        break;
      }
      ++position;
      emit_progress(events, "pull", position, count,
                    "Writing cloud files (" + std::to_string(position) + "/" + std::to_string(count) + ")…");
      const std::string id = util::json_text(doc, "id").value_or("doc");
      const std::string title = util::json_text(doc, "title").value_or("Untitled");
      const auto markdown = util::json_text(doc, "markdown");
      const std::string summary = util::json_text(doc, "summary").value_or("");
      answered.insert(id);

      std::string content;
      if (markdown && !util::trim(*markdown).empty()) {
        content = *markdown;
      } else if (!summary.empty()) {
        content = "# " + title + "\n\n" + summary + "\n";
      }
      auto record = [&](const fs::path& path, const util::Status& status, Fate fate) {
        const std::string named = util::path_to_text(path.filename()) + ": " + (status.ok() ? "" : status.error());
        if (fate == Fate::written) {
          out.written = add_saturating(out.written, 1);
          out.written_files.push_back(path);
        } else if (fate == Fate::lasting) {
          out.dropped.push_back(named);
        } else if (fate == Fate::failed) {
          may_pass[id].push_back(named);
        }
      };
      // The file a document had under another name goes once its file under the new name is in place.
      auto remember = [&](const char* which, const fs::path& in, const std::string& name, bool original) {
        util::Json& entry = files[id];
        if (!entry.is_object()) entry = util::Json::object();
        if (auto old = util::json_text(entry, which); old && *old != name) {
          if (original && !archived) archived = notes_by_archived_name(originals);
          removed_any |= remove_renamed(*database, in, *old, in / name, original ? &*archived : nullptr);
        }
        entry[which] = name;
        files_changed = true;
      };
      if (!content.empty()) {
        const std::string name = pulled_file_name(id, title, ".md", limit);
        const fs::path dest = folder / name;
        // A file that already holds the same bytes is left alone: nothing changes, nothing is indexed again.
        Fate fate = Fate::held;
        if (!file_holds(dest, content)) {
          auto wrote = util::replace_file_atomically(dest, content);
          fate = wrote.ok() ? Fate::written : Fate::failed;
          record(dest, wrote, fate);
        }
        if (fate != Fate::failed) remember("markdown", folder, name, false);
      }
      if (auto url = util::json_text(doc, "download_url")) {
        const std::string original_name =
            util::json_text(doc, "original_filename").value_or(util::json_text(doc, "filename").value_or("file"));
        const std::string name = pulled_original_name(id, original_name, limit);
        const fs::path dest = originals / name;
        if (!archived) archived = notes_by_archived_name(originals);
        const Fate fate = pull_original(*database, *url, dest, *archived, limit, record);
        if (fate == Fate::written || fate == Fate::held) remember("original", originals, name, true);
      }
    }
  }

  // A document whose files keep failing is tried again at the next pulls, a bounded number of times; then it
  // is named as skipped and the position moves on without it.
  for (auto& [id, failed] : may_pass) {
    util::Json& count = tries[id];
    const uint32_t so_far = count.is_number_unsigned() ? count.get<uint32_t>() : 0;
    count = so_far + 1;
    auto& into = so_far + 1 >= kMaxPullTries ? out.skipped : out.failures;
    into.insert(into.end(), failed.begin(), failed.end());
  }
  // The cursor moves on unless a file failed in a way that may pass; that file then comes again next time.
  const bool moves_on = !out.cancelled && out.failures.empty();
  if (moves_on) {
    if (auto next = util::json_text(body, "cursor")) {
      // Nothing is lost: the next pull starts from the old place and skips the files it already holds.
      util::log::write_if_failed("cloud", "the pull position could not be saved",
                                 database->set_setting(kCursorKey, *next));
    }
    for (const auto& id : answered) tries.erase(id);
  }
  if (!may_pass.empty() || moves_on) {
    util::log::write_if_failed("cloud", "the pull's tries could not be saved",
                               database->set_setting(kTriesKey, util::json_dump(tries)));
  }
  if (files_changed) {
    util::log::write_if_failed("cloud", "the pulled files could not be recorded",
                               database->set_setting(kFilesKey, util::json_dump(files)));
  }
  // Rows of files that went under their old names leave the index now, not at the next start.
  if (removed_any) util::log::write_if_failed("cloud", "could not drop rows of renamed files", database->prune_missing_files());
  // Queued only for the workspace the files were written for; after a switch its next sign-in walks them in.
  if (queue && !out.written_files.empty()) {
    if (auto held = workspace_->hold(bound.generation)) queue(out.written_files);
  }
  cancel_.store(false);
  if (out.cancelled) {
    emit_progress(events, "cancelled", 1, 1, "Cancelled");
  } else {
    emit_progress(events, "done", 1, 1, "Download finished");
  }
  if (replaced) return account::workspace_changed();
  return out;
}

}  // namespace cloud::sync
