/*
 * Sends a workspace's indexed files to the cloud in bounded rounds, taking texts that changed and
 * originals not yet recorded as uploaded. CloudSync::push drives it: build_round picks the work,
 * the manifest carries the texts, then the originals follow one by one. Two records kept in the
 * database settings, one of text checksums and one of uploaded original ids, decide what the next
 * round and the next run leave out. They are loaded once, updated in memory from the service's
 * answers and saved within each round that sends something, so a run that ends early keeps what
 * earlier rounds achieved.
 */
#include "cloud/api_client.h"
#include "cloud/sync.h"
#include "cloud/sync_settings.h"
#include "indexer/notes/processed.h"
#include "util/digest.h"
#include "util/http.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <sys/stat.h>

#include <map>
#include <set>

namespace cloud::sync {
namespace {

namespace fs = std::filesystem;
using detail::add_saturating;
using detail::stored_json;

// Holds a JSON object of file id to the checksum of the text last acknowledged.
constexpr const char* kChecksumsKey = "cloud_push_checksums";
// Holds a JSON array of the file ids whose originals were uploaded.
constexpr const char* kOriginalsKey = "cloud_push_originals";

// "lirvex.app/documents": the service's Documents page without its scheme.
std::string documents_page(const std::string& api_base) {
  std::string origin = util::http::origin_of(api_base);
  size_t mark = origin.find("://");
  // Skips the three characters of "://": with an https origin the mark is at 5 and the host starts
  // at 8. An origin without a scheme is used whole.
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
    // With three failures the first is named with its reason, followed by "(and 2 more)".
    if (failed_originals.size() > 1) p += " (and " + std::to_string(failed_originals.size() - 1) + " more)";
    problems.push_back(p + ".");
  }
  if (unsaved) {
    problems.push_back("The record of what was sent could not be saved (" + *unsaved +
                       "), so the next backup sends everything again.");
  }
  std::string tail;
  for (const auto& p : problems) tail += " " + p;
  // One accepted text or one uploaded original is enough for the "Synced" wording; problems then
  // follow in the tail. Skipped texts alone do not count here.
  if (r.ingested > 0 || r.originals_uploaded > 0) {
    return "Synced to cloud Documents: " + std::to_string(r.ingested) + " text file(s), " +
           std::to_string(r.originals_uploaded) + " original(s). Open " + documents_page(api_base) + "." + tail;
  }
  if (!problems.empty()) return "Nothing was synced:" + tail;
  return "Everything already synced to cloud Documents (or nothing indexed yet). Open " + documents_page(api_base) +
         " to check.";
}

// An original chosen for upload. The path may differ from the vault file's own, since a companion
// note resolves to its archived source. The checksum is that of the text queued in the same round,
// not of the original's bytes, and is empty when no text of this file is going out.
struct QueuedOriginal {
  std::string id;
  fs::path path;
  std::optional<std::string> checksum;
};

// The work of one round. Entries lists the files of the manifest, with or without content, while
// texts names just those whose content is included. push moves entries away into the manifest and
// afterwards relies on texts and originals alone.
struct Round {
  std::vector<api_client::SyncFileEntry> entries;
  std::vector<std::pair<std::string, std::string>> texts;  // file id, checksum
  std::vector<QueuedOriginal> originals;
};

// Files from 1 byte to the upload limit (links followed).
bool original_fits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The size is tested as positive before the cast, so a negative value can't turn into a huge
  // unsigned one.
  return st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= api_client::kMaxOriginalBytes;
}

// Texts and originals already tried in this run and not taken: never offered twice in one run, so what the
// service keeps refusing cannot hold back the files behind it.
struct Tried {
  std::set<std::string> texts;
  std::set<std::string> originals;
};

// Walks the files in list order and fills both queues independently up to their limits. A file
// that finds its queue full is still listed in the manifest, just without content, and is
// considered again in the next round. An error while reading chunks or hashing gives up the whole
// round.
util::Result<Round> build_round(db::Database& db, const std::vector<db::VaultFile>& files,
                                const std::map<std::string, std::string>& checksums,
                                const std::set<std::string>& uploaded, const Tried& tried) {
  Round round;
  for (const auto& f : files) {
    // pull writes its files under a folder of this name, so this keeps downloaded documents from
    // being sent back. The match is on the text anywhere in the path.
    if (f.path.find("_from_cloud") != std::string::npos) continue;
    api_client::SyncFileEntry entry{f.id,         f.path,       f.name,      std::string(db::to_text(f.status)),
                                    std::nullopt, std::nullopt, f.size_bytes};
    const bool indexed = f.status == db::FileStatus::Indexed;
    // The cheap tests come first: once twelve texts are queued, no more chunks are read or hashed
    // in this round.
    if (indexed && round.texts.size() < kTextsPerRound && !tried.texts.count(f.id)) {
      auto chunks = db.list_chunk_contents(f.id);
      if (!chunks.ok()) return std::move(chunks).take_error();
      if (!chunks.value().empty()) {
        std::string text = cloud_text(chunks.value());
        auto digest = sha256_hex(text);
        if (!digest) return std::move(digest).take_error();
        std::string sum = std::move(*digest);
        auto known = checksums.find(f.id);
        // The checksum is of the text after the cut. For a text of 200000 characters, a change at
        // character 190000 gives the same sum, so nothing is sent again.
        if (known == checksums.end() || known->second != sum) {
          round.texts.emplace_back(f.id, sum);
          entry.content = std::move(text);
          entry.checksum = std::move(sum);
        }
      }
    }
    if (indexed && !uploaded.count(f.id) && !tried.originals.count(f.id) &&
        round.originals.size() < kOriginalsPerRound) {
      // An original that is missing, empty or too large is passed over silently and not recorded,
      // so it is examined again whenever a round is built.
      auto original = resolve_original_path(f.path);
      if (original && original_fits(*original)) round.originals.push_back({f.id, *original, entry.checksum});
    }
    round.entries.push_back(std::move(entry));
  }
  return round;
}

}  // namespace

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

std::optional<fs::path> resolve_original_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Only the file a companion note itself names stands in for it; any other file is its own original.
  if (auto archived = indexer::processed::source_line_original(path)) return archived;
  return path;
}

std::string cloud_text(const std::vector<std::string>& chunks) {
  std::string text;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i) text += "\n\n";
    text += chunks[i];
  }
  // The limit counts characters, not bytes. The marker is added after the cut, so a shortened text
  // is longer than kMaxTextChars by the length of the marker.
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

std::map<std::string, std::string> CloudSync::load_checksums(db::Database& db) {
  std::map<std::string, std::string> out;
  auto j = stored_json(db, kChecksumsKey);
  // A record that is absent or not an object reads as empty. Every text then counts as unsent,
  // which costs a repeated upload rather than an error.
  if (!j || !j->is_object()) return out;
  for (const auto& [id, sum] : j->items()) {
    if (sum.is_string()) out[id] = sum.get<std::string>();
  }
  return out;
}

util::Status CloudSync::save_checksums(db::Database& db, const std::map<std::string, std::string>& checksums) {
  util::Json j = util::Json::object();
  for (const auto& [id, sum] : checksums) j[id] = sum;
  // Replaces the whole stored record, so the caller must pass the full map and not just the
  // changes of one round.
  return db.set_setting(kChecksumsKey, util::json_dump(j));
}

std::set<std::string> CloudSync::load_original_ids(db::Database& db) {
  std::set<std::string> out;
  auto j = stored_json(db, kOriginalsKey);
  if (!j || !j->is_array()) return out;
  // Membership alone decides whether an original is queued; no checksum is kept beside the id.
  for (const auto& id : *j) {
    if (id.is_string()) out.insert(id.get<std::string>());
  }
  return out;
}

util::Status CloudSync::save_original_ids(db::Database& db, const std::set<std::string>& ids) {
  return db.set_setting(kOriginalsKey, util::json_dump(util::Json(ids)));
}

util::Result<SyncPushResult> CloudSync::push(platform::EventSink* events) {
  // Clears a cancel left from before this run; only one requested from here on stops it.
  cancel_.store(false);
  emit_progress(events, "start", 0, 1, "Connecting…");
  // The run belongs to the workspace active now: its database, and tokens of its account only.
  const account::WorkspaceView bound = workspace_->view();
  const api_client::Caller caller(*session_, bound.user_id);
  auto still_bound = [&]() -> util::Status {
    if (workspace_->is_current(bound.generation)) return {};
    return util::err(auth::supabase::kSessionEnded, util::ErrorKind::session_ended);
  };
  if (auto registered = api_client::register_device(caller, device_id_); !registered.ok()) {
    return std::move(registered).take_error();
  }
  // Registration goes over the network, so a cancel may have come in meanwhile. Nothing has been
  // sent yet, hence the zeros.
  if (cancel_.load()) return cancelled_push_result(0, 0, 0, 0);

  const db::DatabasePtr& database = bound.db;
  // Both records stay in memory for the whole run and build_round reads these copies. A failed
  // save therefore doesn't make later rounds send the same things twice.
  auto checksums = load_checksums(*database);
  auto uploaded = load_original_ids(*database);
  SyncPushResult result;
  Tried tried;
  size_t unaccepted = 0;
  std::vector<std::string> failed_originals;  // "{file name}: {reason}"
  std::optional<std::string> unsaved;         // why the record of what was sent could not be saved
  // A failed save is logged but doesn't stop the run. Only the first reason is kept for the final
  // message.
  auto note_saved = [&unsaved](util::Status saved) {
    if (saved.ok()) return;
    util::log::write("cloud", "the record of what was sent could not be saved: " + saved.error());
    if (!unsaved) unsaved = saved.error();
  };

  for (uint32_t round_no = 1; round_no <= kMaxRounds; ++round_no) {
    // Tested before the round is counted: a cancel noticed ahead of round 3 reports 2 rounds.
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
    // Nothing left to send, so no manifest goes out. This round is still counted: a run that finds
    // everything synced reports 1.
    if (round.texts.empty() && round.originals.empty()) break;

    emit_progress(events, "index", round_no, kMaxRounds,
                  "Uploading searchable text (batch " + std::to_string(round_no) + "/" +
                      std::to_string(kMaxRounds) + ")…");
    // Reading and hashing the texts takes time in which the account may have changed, so the
    // binding is checked again just before sending.
    if (auto bound_still = still_bound(); !bound_still.ok()) return std::move(bound_still).take_error();
    auto pushed = api_client::push_manifest(caller, {device_id_, std::move(round.entries), std::nullopt});
    if (!pushed.ok()) return std::move(pushed).take_error();
    const api_client::PushResult& answer = pushed.value();
    result.ingested = add_saturating(result.ingested, answer.ingested);
    result.skipped = add_saturating(result.skipped, answer.skipped);

    // Skipped ids count as acknowledged too. Only the ids matter for the record; the numeric
    // counts in the answer serve the totals.
    std::set<std::string> acknowledged(answer.ingested_ids.begin(), answer.ingested_ids.end());
    acknowledged.insert(answer.skipped_ids.begin(), answer.skipped_ids.end());
    for (const auto& [id, sum] : round.texts) {
      if (acknowledged.count(id)) {
        checksums[id] = sum;
      } else {
        // Keeping the id out of later rounds also means each refused text is counted once in
        // unaccepted.
        tried.texts.insert(id);
        ++unaccepted;
      }
    }
    // Saved before the originals start, since several failures below return from the function and
    // would otherwise lose what was just acknowledged.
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
      // Without the session no later original can go either: the run ends here, with what it sent recorded.
      if (auto bound_still = still_bound(); !bound_still.ok()) {
        note_saved(save_original_ids(*database, uploaded));
        return std::move(bound_still).take_error();
      }
      // Without a token now there is none for the next original either: one failed refresh ends the run.
      if (auto token = caller.token(); !token.ok()) {
        note_saved(save_original_ids(*database, uploaded));
        return std::move(token).take_error();
      }
      auto sent = api_client::upload_original_file(caller, q.id, q.path, q.checksum);
      if (!sent.ok() && sent.error_kind() == util::ErrorKind::session_ended) {
        note_saved(save_original_ids(*database, uploaded));
        return std::move(sent).take_error();
      }
      // Any failure other than an ended session concerns this one original: it is set aside for
      // the rest of the run and the loop goes on.
      if (!sent.ok()) {
        tried.originals.insert(q.id);
        failed_originals.push_back(util::path_to_text(q.path.filename()) + ": " + sent.error());
        util::log::write("cloud", "original upload skipped for " + q.id + ": " + sent.error());
        continue;
      }
      // An original skipped for its size is neither recorded as uploaded nor reported as a
      // failure.
      if (sent.value() == api_client::UploadOutcome::uploaded) {
        uploaded.insert(q.id);
        result.originals_uploaded = add_saturating(result.originals_uploaded, 1);
        ++round_originals;
      }
    }
    // Also reached after a cancel, because that break leaves only the loop over originals. The
    // originals sent before it are thus recorded.
    note_saved(save_original_ids(*database, uploaded));

    if (result.cancelled || round.texts.empty() || (answer.ingested == 0 && round_originals == 0)) break;
  }

  cancel_.store(false);
  if (result.cancelled) {
    emit_progress(events, "cancelled", 1, 1, "Cancelled");
    // Builds a fresh result from the totals, so a cancelled run reports its counts but not the
    // problems gathered on the way.
    return cancelled_push_result(result.ingested, result.skipped, result.originals_uploaded, result.rounds);
  }
  emit_progress(events, "done", 1, 1, "Cloud backup finished");
  result.message = push_message(result, unaccepted, failed_originals, unsaved, session_->api_base());
  return result;
}

}  // namespace cloud::sync
