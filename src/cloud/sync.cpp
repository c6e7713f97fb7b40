#include "cloud/sync.h"

#include "cloud/api_client.h"
#include "indexer/processed.h"
#include "util/digest.h"
#include "util/http.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/atomic_file.h"
#include "util/unicode_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>

namespace cloud::sync {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChecksumsKey = "cloud_push_checksums";
constexpr const char* kOriginalsKey = "cloud_push_originals";
constexpr const char* kCursorKey = "cloud_pull_cursor";

uint32_t add_saturating(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

std::optional<util::Json> stored_json(db::Database& db, const char* key) {
  auto stored = db.get_setting(key);
  if (!stored.ok() || !stored.value()) return std::nullopt;
  util::Json j;
  if (!util::json_parse(*stored.value(), j)) return std::nullopt;
  return j;
}

// "lirvex.app/documents": the service's Documents page without its scheme.
std::string documents_page(const std::string& api_base) {
  std::string origin = util::http::origin_of(api_base);
  size_t mark = origin.find("://");
  return (mark == std::string::npos ? origin : origin.substr(mark + 3)) + "/documents";
}

// Nothing that failed goes unmentioned, and "everything already synced" only when nothing did.
std::string push_message(const SyncPushResult& r, size_t unaccepted, const std::vector<std::string>& failed_originals,
                         const std::optional<std::string>& unsaved, const std::string& api_base) {
  std::vector<std::string> problems;
  if (unaccepted) {
    problems.push_back(std::to_string(unaccepted) +
                       " text file(s) were not accepted by the cloud and will be sent again next time.");
  }
  if (!failed_originals.empty()) {
    std::string p = std::to_string(failed_originals.size()) +
                    " original(s) could not be uploaded and will be sent again next time: " + failed_originals.front();
    if (failed_originals.size() > 1) p += " (and " + std::to_string(failed_originals.size() - 1) + " more)";
    problems.push_back(p + ".");
  }
  if (unsaved) {
    problems.push_back("The record of what was sent could not be saved (" + *unsaved +
                       "), so the next backup sends everything again.");
  }
  std::string tail;
  for (const auto& p : problems) tail += " " + p;
  if (r.ingested > 0 || r.originals_uploaded > 0) {
    return "Synced to cloud Documents: " + std::to_string(r.ingested) + " text file(s), " +
           std::to_string(r.originals_uploaded) + " original(s). Open " + documents_page(api_base) + "." + tail;
  }
  if (!problems.empty()) return "Nothing was synced:" + tail;
  return "Everything already synced to cloud Documents (or nothing indexed yet). Open " + documents_page(api_base) +
         " to check.";
}

struct QueuedOriginal {
  std::string id;
  fs::path path;
  std::optional<std::string> checksum;
};

struct Round {
  std::vector<api_client::SyncFileEntry> entries;
  std::vector<std::pair<std::string, std::string>> texts;  // file id, checksum
  std::vector<QueuedOriginal> originals;
};

// Files from 1 byte to the upload limit (links followed).
bool original_fits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= api_client::kMaxOriginalBytes;
}

// Texts and originals already tried in this run and not taken: never offered twice in one run, so what the
// service keeps refusing cannot hold back the files behind it.
struct Tried {
  std::set<std::string> texts;
  std::set<std::string> originals;
};

util::Result<Round> build_round(db::Database& db, const std::vector<db::VaultFile>& files,
                                const std::map<std::string, std::string>& checksums,
                                const std::set<std::string>& uploaded, const Tried& tried) {
  Round round;
  for (const auto& f : files) {
    if (f.path.find("_from_cloud") != std::string::npos) continue;
    api_client::SyncFileEntry entry{f.id,         f.path,       f.name,      std::string(db::to_text(f.status)),
                                    std::nullopt, std::nullopt, f.size_bytes};
    const bool indexed = f.status == db::FileStatus::Indexed;
    if (indexed && round.texts.size() < kTextsPerRound && !tried.texts.count(f.id)) {
      auto chunks = db.list_chunk_contents(f.id);
      if (!chunks.ok()) return std::move(chunks).take_error();
      if (!chunks.value().empty()) {
        std::string text = cloud_text(chunks.value());
        auto digest = sha256_hex(text);
        if (!digest) return std::move(digest).take_error();
        std::string sum = std::move(*digest);
        auto known = checksums.find(f.id);
        if (known == checksums.end() || known->second != sum) {
          round.texts.emplace_back(f.id, sum);
          entry.content = std::move(text);
          entry.checksum = std::move(sum);
        }
      }
    }
    if (indexed && !uploaded.count(f.id) && !tried.originals.count(f.id) &&
        round.originals.size() < kOriginalsPerRound) {
      auto original = resolve_original_path(f.path);
      if (original && original_fits(*original)) round.originals.push_back({f.id, *original, entry.checksum});
    }
    round.entries.push_back(std::move(entry));
  }
  return round;
}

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

using Record = std::function<void(const fs::path&, const util::Status&, bool lasting)>;

// Downloads one original to `dest`. Once the indexer has moved an earlier copy into "_originals" behind a
// note, the same bytes change nothing, and new bytes take the place of that note and copy instead of adding
// another pair beside them.
void pull_original(const std::string& url, const fs::path& dest, const std::map<std::string, fs::path>& notes,
                   const Record& record) {
  std::error_code ec;
  std::optional<fs::path> earlier;
  std::optional<fs::path> note;
  if (fs::is_regular_file(fs::symlink_status(dest, ec))) {
    earlier = dest;
  } else if (auto it = notes.find(dest.filename()); it != notes.end()) {
    note = it->second;
    earlier = dest.parent_path() / indexer::processed::kOriginalsFolder / dest.filename();
  }
  bool lasting = false;
  if (!earlier) {
    auto got = api_client::download_url_to_file(url, dest, &lasting);
    return record(dest, got, lasting);
  }
  // Hidden, so neither the watcher nor a folder walk takes it for a new file.
  const fs::path staged =
      dest.parent_path() / ("." + std::string(util::first_bytes(dest.filename().native(), 200)) + ".pulled");
  auto got = api_client::download_url_to_file(url, staged, &lasting);
  if (!got.ok()) return record(dest, got, lasting);
  if (same_bytes(staged, *earlier)) {
    fs::remove(staged, ec);
    return;
  }
  if (note) {
    fs::remove(*note, ec);
    fs::remove(*earlier, ec);
  }
  fs::rename(staged, dest, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(staged, ec);
    return record(dest, util::err(why), false);
  }
  record(dest, {}, false);
}

}  // namespace

SyncProgress make_progress(std::string_view phase, uint32_t current, uint32_t total, std::string message) {
  if (total == 0) total = 1;
  float share = static_cast<float>(current) / static_cast<float>(total) * 100.0f;
  float rounded = std::round(share);
  uint32_t percent = rounded <= 0.0f ? 0u
                     : rounded >= 4294967295.0f ? std::numeric_limits<uint32_t>::max()
                                                : static_cast<uint32_t>(rounded);
  return SyncProgress{std::string(phase), current, total, std::min<uint32_t>(percent, 100), std::move(message)};
}

std::string to_json(const SyncProgress& p) {
  util::OrderedJson j;
  j["phase"] = p.phase;
  j["current"] = p.current;
  j["total"] = p.total;
  j["percent"] = p.percent;
  j["message"] = p.message;
  return util::json_dump(j);
}

std::string to_json(const SyncPushResult& r) {
  util::OrderedJson j;
  j["ingested"] = r.ingested;
  j["skipped"] = r.skipped;
  j["originals_uploaded"] = r.originals_uploaded;
  j["rounds"] = r.rounds;
  j["cancelled"] = r.cancelled;
  j["message"] = r.message;
  return util::json_dump(j);
}

SyncPushResult cancelled_push_result(uint32_t ingested, uint32_t skipped, uint32_t originals_uploaded,
                                     uint32_t rounds) {
  return SyncPushResult{ingested, skipped, originals_uploaded, rounds, true,
                        "Cancelled. Already uploaded " + std::to_string(ingested) + " text file(s) and " +
                            std::to_string(originals_uploaded) + " original(s)."};
}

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
  } else if (!o.failures.empty() || !o.dropped.empty()) {
    std::vector<std::string> parts;
    if (!o.failures.empty()) {
      parts.push_back(named(o.failures, "could not be saved and will be downloaded again next time"));
    }
    if (!o.dropped.empty()) parts.push_back(named(o.dropped, "could not be downloaded and will not be tried again"));
    message = "Wrote " + n + " file(s) into _from_cloud/, but " + parts.front();
    if (parts.size() > 1) message += "; " + parts.back();
    message += ".";
  } else if (o.written > 0) {
    message = "Wrote " + n + " file(s) into _from_cloud/ (markdown and/or originals).";
  } else {
    message = "No new cloud documents to download.";
  }
  return SyncPullResult{o.written, o.cancelled, std::move(message)};
}

std::optional<fs::path> resolve_original_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Only the file a companion note itself names stands in for it; any other file is its own original.
  if (auto archived = indexer::processed::source_line_original(path)) return archived;
  return path;
}

std::string pulled_name_part(std::string_view part) {
  std::string out(part);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  }
  return out;
}

std::string pulled_file_name(std::string_view id, std::string_view part, std::string_view suffix) {
  std::string head = pulled_name_part(id) + "_";
  std::string tail = pulled_name_part(suffix);
  const size_t room = kMaxNameBytes > tail.size() ? kMaxNameBytes - tail.size() : 0;
  if (head.size() >= room) return std::string(util::first_bytes(head + tail, kMaxNameBytes));
  return head + std::string(util::first_bytes(pulled_name_part(part), room - head.size())) + tail;
}

std::string pulled_original_name(std::string_view id, std::string_view name) {
  // The extension stays, so the indexer still knows the kind of file.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) {
    return pulled_file_name(id, name, "");
  }
  return pulled_file_name(id, name.substr(0, dot), name.substr(dot));
}

std::string cloud_text(const std::vector<std::string>& chunks) {
  std::string text;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i) text += "\n\n";
    text += chunks[i];
  }
  if (util::count_chars(text) > kMaxTextChars) {
    text = std::string(util::first_chars(text, kMaxTextChars)) + kCutMarker;
  }
  return text;
}

util::Result<std::string> sha256_hex(std::string_view bytes) {
  auto digest = util::digest::sha256(bytes);
  if (!digest) return std::move(digest).take_error();
  return util::digest::hex(*digest);
}

// Marks the object busy for one run; a second run is refused instead of overlapping.
class CloudSync::Running {
 public:
  explicit Running(std::atomic<bool>& flag) : flag_(flag), acquired_(!flag.exchange(true)) {}
  ~Running() {
    if (acquired_) flag_.store(false);
  }
  bool acquired() const { return acquired_; }

 private:
  std::atomic<bool>& flag_;
  bool acquired_;
};

CloudSync::CloudSync(std::string device_id, auth::supabase::SessionStorePtr session, db::DatabasePtr db)
    : device_id_(std::move(device_id)), session_(std::move(session)), db_(std::move(db)) {}

db::DatabasePtr CloudSync::db() const { return db_.get(); }

void CloudSync::set_db(db::DatabasePtr db) { db_.set(std::move(db)); }

void CloudSync::emit_progress(platform::EventSink* events, std::string_view phase, uint32_t current,
                              uint32_t total, std::string message) {
  if (!events) return;
  events->emit(kProgressEvent, to_json(make_progress(phase, current, total, std::move(message))));
}

std::map<std::string, std::string> CloudSync::load_checksums(db::Database& db) {
  std::map<std::string, std::string> out;
  auto j = stored_json(db, kChecksumsKey);
  if (!j || !j->is_object()) return out;
  for (const auto& [id, sum] : j->items()) {
    if (sum.is_string()) out[id] = sum.get<std::string>();
  }
  return out;
}

util::Status CloudSync::save_checksums(db::Database& db, const std::map<std::string, std::string>& checksums) {
  util::Json j = util::Json::object();
  for (const auto& [id, sum] : checksums) j[id] = sum;
  return db.set_setting(kChecksumsKey, util::json_dump(j));
}

std::set<std::string> CloudSync::load_original_ids(db::Database& db) {
  std::set<std::string> out;
  auto j = stored_json(db, kOriginalsKey);
  if (!j || !j->is_array()) return out;
  for (const auto& id : *j) {
    if (id.is_string()) out.insert(id.get<std::string>());
  }
  return out;
}

util::Status CloudSync::save_original_ids(db::Database& db, const std::set<std::string>& ids) {
  return db.set_setting(kOriginalsKey, util::json_dump(util::Json(ids)));
}

util::Result<SyncPushResult> CloudSync::sync_if_enabled(platform::EventSink* events) {
  Running running(running_);
  if (!running.acquired()) return util::err(kAlreadyRunning);
  return push(events);
}

util::Result<PullOutcome> CloudSync::pull_from_cloud(platform::EventSink* events, const fs::path& vault) {
  Running running(running_);
  if (!running.acquired()) return util::err(kAlreadyRunning);
  return pull(events, vault);
}

util::Result<SyncPushResult> CloudSync::push(platform::EventSink* events) {
  cancel_.store(false);
  emit_progress(events, "start", 0, 1, "Connecting…");
  if (auto registered = api_client::register_device(*session_, device_id_); !registered.ok()) {
    return std::move(registered).take_error();
  }
  if (cancel_.load()) return cancelled_push_result(0, 0, 0, 0);

  const db::DatabasePtr database = db();
  auto checksums = load_checksums(*database);
  auto uploaded = load_original_ids(*database);
  SyncPushResult result;
  Tried tried;
  size_t unaccepted = 0;
  std::vector<std::string> failed_originals;  // "{file name}: {reason}"
  std::optional<std::string> unsaved;         // why the record of what was sent could not be saved
  auto note_saved = [&unsaved](util::Status saved) {
    if (saved.ok()) return;
    util::log::warn("cloud", "the record of what was sent could not be saved: " + saved.error());
    if (!unsaved) unsaved = saved.error();
  };

  for (uint32_t round_no = 1; round_no <= kMaxRounds; ++round_no) {
    if (cancel_.load()) {
      result.cancelled = true;
      break;
    }
    result.rounds = round_no;
    auto files = database->list_files();
    if (!files.ok()) return std::move(files).take_error();
    auto built = build_round(*database, files.value(), checksums, uploaded, tried);
    if (!built.ok()) return std::move(built).take_error();
    Round& round = built.value();
    if (round.texts.empty() && round.originals.empty()) break;

    emit_progress(events, "index", round_no, kMaxRounds,
                  "Uploading searchable text (batch " + std::to_string(round_no) + "/" +
                      std::to_string(kMaxRounds) + ")…");
    auto pushed = api_client::push_manifest(*session_, {device_id_, std::move(round.entries), std::nullopt});
    if (!pushed.ok()) return std::move(pushed).take_error();
    const api_client::PushResult& answer = pushed.value();
    result.ingested = add_saturating(result.ingested, answer.ingested);
    result.skipped = add_saturating(result.skipped, answer.skipped);

    std::set<std::string> acknowledged(answer.ingested_ids.begin(), answer.ingested_ids.end());
    acknowledged.insert(answer.skipped_ids.begin(), answer.skipped_ids.end());
    for (const auto& [id, sum] : round.texts) {
      if (acknowledged.count(id)) {
        checksums[id] = sum;
      } else {
        tried.texts.insert(id);
        ++unaccepted;
      }
    }
    note_saved(save_checksums(*database, checksums));

    uint32_t round_originals = 0;
    const auto n = static_cast<uint32_t>(round.originals.size());
    for (uint32_t i = 0; i < n; ++i) {
      if (cancel_.load()) {
        result.cancelled = true;
        break;
      }
      const QueuedOriginal& q = round.originals[i];
      emit_progress(events, "originals", i + 1, n,
                    "Uploading original files (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")…");
      auto sent = api_client::upload_original_file(*session_, q.id, q.path, q.checksum);
      if (!sent.ok()) {
        tried.originals.insert(q.id);
        failed_originals.push_back(util::path_to_text(q.path.filename()) + ": " + sent.error());
        util::log::warn("cloud", "original upload skipped for " + q.id + ": " + sent.error());
        continue;
      }
      if (sent.value() == api_client::UploadOutcome::uploaded) {
        uploaded.insert(q.id);
        result.originals_uploaded = add_saturating(result.originals_uploaded, 1);
        ++round_originals;
      }
    }
    note_saved(save_original_ids(*database, uploaded));

    if (result.cancelled || round.texts.empty() || (answer.ingested == 0 && round_originals == 0)) break;
  }

  cancel_.store(false);
  if (result.cancelled) {
    emit_progress(events, "cancelled", 1, 1, "Cancelled");
    return cancelled_push_result(result.ingested, result.skipped, result.originals_uploaded, result.rounds);
  }
  emit_progress(events, "done", 1, 1, "Cloud backup finished");
  result.message = push_message(result, unaccepted, failed_originals, unsaved, session_->api_base());
  return result;
}

util::Result<PullOutcome> CloudSync::pull(platform::EventSink* events, const fs::path& vault) {
  cancel_.store(false);
  emit_progress(events, "pull", 0, 1, "Downloading from cloud…");
  const db::DatabasePtr database = db();
  std::optional<std::string> cursor;
  if (auto stored = database->get_setting(kCursorKey); stored.ok()) cursor = stored.value();
  auto answer = api_client::pull_delta(*session_, device_id_, cursor);
  if (!answer.ok()) return std::move(answer).take_error();
  const util::Json& body = answer.value();

  PullOutcome out;
  auto member = [](const util::Json& object, const char* key) -> const util::Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  auto text = [&](const util::Json& object, const char* key) -> std::optional<std::string> {
    const util::Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const util::Json* documents = member(body, "documents");
  if (documents && documents->is_array()) {
    const fs::path folder = vault / "_from_cloud";
    const fs::path originals = folder / "originals";
    std::error_code ec;
    fs::create_directories(originals, ec);
    std::optional<std::map<std::string, fs::path>> archived;  // read at the first original
    const auto count = static_cast<uint32_t>(std::min<size_t>(documents->size(), UINT32_MAX));
    uint32_t position = 0;
    for (const auto& doc : *documents) {
      if (cancel_.load()) {
        out.cancelled = true;
        break;
      }
      ++position;
      emit_progress(events, "pull", position, count,
                    "Writing cloud files (" + std::to_string(position) + "/" + std::to_string(count) + ")…");
      const std::string id = text(doc, "id").value_or("doc");
      const std::string title = text(doc, "title").value_or("Untitled");
      const auto markdown = text(doc, "markdown");
      const std::string summary = text(doc, "summary").value_or("");

      std::string content;
      if (markdown && !util::trim(*markdown).empty()) {
        content = *markdown;
      } else if (!summary.empty()) {
        content = "# " + title + "\n\n" + summary + "\n";
      }
      auto record = [&](const fs::path& path, const util::Status& status, bool lasting = false) {
        if (status.ok()) {
          out.written = add_saturating(out.written, 1);
          out.written_files.push_back(path);
        } else {
          (lasting ? out.dropped : out.failures).push_back(util::path_to_text(path.filename()) + ": " + status.error());
        }
      };
      // A file that already holds the same bytes is left alone: nothing changes, nothing is indexed again.
      if (!content.empty()) {
        const fs::path dest = folder / pulled_file_name(id, title, ".md");
        if (!file_holds(dest, content)) record(dest, util::replace_file_atomically(dest, content));
      }
      if (auto url = text(doc, "download_url")) {
        const std::string name = text(doc, "original_filename").value_or(text(doc, "filename").value_or("file"));
        const fs::path dest = originals / pulled_original_name(id, name);
        if (!archived) archived = notes_by_archived_name(originals);
        pull_original(*url, dest, *archived, record);
      }
    }
  }
  // The cursor moves on unless a file failed in a way that may pass; that file then comes again next time.
  if (!out.cancelled && out.failures.empty()) {
    if (auto next = text(body, "cursor")) {
      // Nothing is lost: the next pull starts from the old place and skips the files it already holds.
      util::log::warn_if_failed("cloud", "the pull position could not be saved", database->set_setting(kCursorKey, *next));
    }
  }
  cancel_.store(false);
  if (out.cancelled) {
    emit_progress(events, "cancelled", 1, 1, "Cancelled");
  } else {
    emit_progress(events, "done", 1, 1, "Download finished");
  }
  return out;
}

}  // namespace cloud::sync
