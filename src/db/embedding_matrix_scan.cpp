/*
 * Ranks the stored vectors against a query and returns the best rows, reading from the in-memory
 * copy instead of through SQL. scan has classify_slots decide which files count, looks for rows a
 * reader would reject, scores blocks of rows in parallel parts, merges the parts, and only then
 * reads file ids for the winners. Reads of records and vectors run inside guarded; a failed read
 * or an index pointing outside its segment makes the caller distrust the copy and return the
 * damaged error.
 */
#include "db/bus_guard.h"
#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/scan_kernel.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace db::detail {

using namespace scan_kernel;

namespace {

// Cut under a read, or records that point outside their segments: bytes changed behind the writers' backs.
util::Error cut_short() { return util::err("the copy of the vectors was cut short or damaged", util::ErrorKind::damaged); }

// Never computes at + len, which could wrap. With used = 100, at = 90 and len = 20, the second
// test sees 20 > 10; at = 101 is caught by the first before used - at could go below zero.
bool outside(uint64_t at, uint64_t len, uint64_t used) { return at > used || len > used - at; }

}  // namespace

// Which files count: joined (the row exists) and within the roots. A file's answer stays until its row
// or the roots change.
bool EmbeddingMatrix::classify_slots(const std::vector<std::filesystem::path>& roots, std::vector<uint8_t>& inside,
                                     bool& faulty_file) {
  const size_t n_slots = head().slots;
  const uint64_t bytes_used = head().bytes_used;
  const Slot* files = slots();
  const char* texts = bytes();
  // The cached answers belong to one list of roots and one epoch of the copy, so a change in
  // either drops them all.
  if (roots != roots_ || roots_epoch_ != head().epoch) {
    roots_ = roots;
    roots_epoch_ = head().epoch;
    root_checks_.assign(n_slots, RootCheck{});
  }
  root_checks_.resize(n_slots);
  inside.assign(n_slots, 0);
  faulty_file = false;
  std::string path;
  bool sound_records = true;
  const bool read = guarded([&] {
    for (size_t i = 0; i < n_slots && sound_records; ++i) {
      // Fields are taken into locals once, so the offset and length that pass the check are the
      // ones the copy uses.
      const uint8_t exists = files[i].exists, id_type = files[i].id_type, name_type = files[i].name_type,
                    path_type = files[i].path_type;
      const uint32_t gen = files[i].gen, path_len = files[i].path_len;
      const uint64_t path_at = files[i].path_at;
      if (!exists) continue;
      if (id_type != SQLITE_TEXT || name_type != SQLITE_TEXT || path_type != SQLITE_TEXT) faulty_file = true;
      RootCheck& check = root_checks_[i];
      // gen_checked holds the generation plus one. When refresh_slot raises gen from 4 to 5, 6 no
      // longer equals the stored 5 and the path is tested again.
      if (!roots_.empty() && check.gen_checked != gen + 1) {
        if (outside(path_at, path_len, bytes_used)) {
          sound_records = false;
          break;
        }
        path.resize(path_len);
        std::memcpy(path.data(), texts + path_at, path_len);
        check.inside = std::any_of(roots_.begin(), roots_.end(),
                                   [&](const std::filesystem::path& r) { return path_under_vault(path, r); });
        check.gen_checked = gen + 1;
        ++paths_checked_;
      }
      inside[i] = roots_.empty() || check.inside;
    }
  });
  // On false, inside may be filled only in part and must not be used.
  return read && sound_records && !store_->cut();
}

// Does the classification without a search, so a later scan with the same roots tests only paths
// whose gen has moved. Faulty column types are left for scan to report.
util::Status EmbeddingMatrix::check_roots(const std::vector<std::filesystem::path>& roots) {
  if (!has_copy()) return {};
  std::vector<uint8_t> inside;
  bool faulty_file = false;
  if (!classify_slots(roots, inside, faulty_file)) {
    distrust();
    return cut_short();
  }
  return {};
}

util::Result<MatrixScan> EmbeddingMatrix::scan(const std::vector<float>& q,
                                               const std::vector<std::filesystem::path>& roots, size_t keep) {
  const Header& h = head();
  const size_t n_rows = h.rows, n_slots = h.slots;
  const uint64_t aside_used = h.aside_used, bytes_used = h.bytes_used;
  const Row* all = rows();
  const Slot* files = slots();
  std::vector<uint8_t> inside;
  bool faulty_file = false;
  if (!classify_slots(roots, inside, faulty_file)) {
    distrust();
    return cut_short();
  }

  // A joined row that a reader would reject fails the search, as reading it would, wherever it lies.
  if (h.faulty || faulty_file) {
    int fault_type = -1, fault_col = 0;
    bool sound_records = true;
    // Stops at the first faulty row. The flags that led here are only a hint: if the faulty rows
    // are dead or their files gone, nothing is found and the search goes on.
    const bool read = guarded([&] {
      for (size_t r = 0; r < n_rows && fault_type < 0 && sound_records; ++r) {
        const Row& row = all[r];
        if (row.kind == kDead) continue;
        const uint32_t slot = row.slot;
        if (slot >= n_slots) {
          sound_records = false;
          break;
        }
        const Slot& s = files[slot];
        if (!s.exists) continue;
        // Tests follow the column order in kNames, so a row with a bad name and a bad path reports
        // column 1. A fault_col above 5 cannot be a chunk column and counts as damage.
        if (s.id_type != SQLITE_TEXT) fault_type = s.id_type, fault_col = 0;
        else if (s.name_type != SQLITE_TEXT) fault_type = s.name_type, fault_col = 1;
        else if (const uint8_t col = row.fault_col; col > 5) sound_records = false;
        else if (col) fault_type = row.fault_type, fault_col = col;
        else if (s.path_type != SQLITE_TEXT) fault_type = s.path_type, fault_col = 6;
      }
    });
    if (!read || !sound_records) {
      distrust();
      return cut_short();
    }
    static const char* const kNames[] = {"file_id", "name", "chunk_index", "content", "heading_path", "embedding", "path"};
    if (fault_type >= 0) return column_type_error(fault_type, fault_col, kNames[fault_col]);
  }

  const size_t n = q.size();
  float qq = 0.0f;
  for (float x : q) qq += x * x;
  // Rounds up to cover a last, partly filled block: with blocks of 32 rows, 33 rows make 2.
  const size_t blocks = (n_rows + kBlock - 1) / kBlock;
  const float* matrix = values();
  const float* kept_aside = aside();

  // Each index a record holds is checked where it is used: records may be changed under a running
  // process, after it found them sound.
  std::atomic<bool> bad{false};
  auto run = [&](size_t first_block, size_t end_block, TopRows& part) {
    float dot[kBlock];
    for (size_t b = first_block; b < end_block; ++b) {
      const size_t r0 = b * kBlock, r1 = std::min(n_rows, r0 + kBlock);
      // Works out the whole block at once, dead rows included; the loop below picks its results by
      // r - r0.
      if (n == kWidth) dot_block(matrix + b * kBlockFloats, q.data(), dot);
      for (size_t r = r0; r < r1; ++r) {
        const Row& row = all[r];
        const Kind kind = row.kind;
        if (kind == kDead) continue;
        const uint32_t slot = row.slot;
        if (slot >= n_slots) {
          bad = true;
          return;
        }
        if (!inside[slot]) continue;
        ++part.total;
        float score = 0.0f;
        // With a query of another width dot was never filled, so the row keeps score 0 but is
        // still counted and offered.
        if (kind == kMatrix) {
          if (n == kWidth) score = cosine_from_sums(dot[r - r0], row.norm_sq, qq);
        } else if (const uint64_t at = row.aside_at, len = row.aside_len; outside(at, len, aside_used)) {
          bad = true;
          return;
        } else if (n > 0 && len == n) {
          // Vectors kept aside are compared only when their length equals the query's.
          const float* e = kept_aside + at;
          float d = 0.0f, ee = 0.0f;
          for (size_t i = 0; i < n; ++i) d += e[i] * q[i];
          for (size_t i = 0; i < n; ++i) ee += e[i] * e[i];
          score = cosine_from_sums(d, ee, qq);
        }
        part.offer({score, r}, keep);
      }
    }
  };
  std::atomic<bool> cut{false};
  // The guard is entered inside the job, on the thread that does the reading; the flag carries a
  // failure back to the caller.
  auto guarded_run = [&](size_t first_block, size_t end_block, TopRows& part) {
    if (!guarded([&] { run(first_block, end_block, part); })) cut = true;
  };

  // Large matrices in parts of a few thousand rows, taken by the kept threads and this one as each comes
  // free, so that a helper the machine leaves waiting holds up one part only; the parts' selections merge
  // exactly since the ranking is a total order.
  constexpr size_t kBlocksPerPart = 256;  // 8k rows, 12 MiB: well above what handing a part over costs
  // 600 blocks give 3 parts; an empty matrix still gets one.
  const size_t n_parts = std::max<size_t>(1, (blocks + kBlocksPerPart - 1) / kBlocksPerPart);
  // hardware_concurrency may return 0, which becomes 1 and so no helpers. This thread takes parts
  // too, so 3 parts on 8 cores need 2 helpers.
  const size_t helpers = std::min<size_t>(n_parts - 1, std::max(1u, std::thread::hardware_concurrency()) - 1);
  std::vector<TopRows> parts(n_parts);
  scan_pool_.run(n_parts, helpers, [&](size_t i) {
    guarded_run(i * kBlocksPerPart, std::min(blocks, (i + 1) * kBlocksPerPart), parts[i]);
  });
  if (cut || bad || store_->cut()) {
    distrust();
    return cut_short();
  }

  MatrixScan out;
  std::vector<Ranked> best;
  bool any = false;
  Ranked first{0.0f, 0};
  for (auto& p : parts) {
    out.total += p.total;
    // any keeps the placeholder score of 0 out of the comparison, so a best score below zero is
    // still reported.
    if (p.any && (!any || before(p.best, first))) first = p.best;
    any = any || p.any;
    best.insert(best.end(), p.heap.begin(), p.heap.end());
  }
  if (any) out.best_score = first.score;
  std::sort(best.begin(), best.end(), before);
  if (best.size() > keep) best.resize(keep);
  out.best.resize(best.size());
  const char* texts = bytes();
  bool sound_records = true;
  // Slots and offsets are checked again, since records may have changed after scoring.
  const bool read = guarded([&] {
    for (size_t i = 0; i < best.size(); ++i) {
      const Row& row = all[best[i].row];
      const uint32_t slot = row.slot;
      if (slot >= n_slots) {
        sound_records = false;
        break;
      }
      const Slot& s = files[slot];
      MatrixHit& hit = out.best[i];
      hit.score = best[i].score;
      hit.chunk_id = row.chunk_id;
      hit.chunk_index = row.chunk_index;
      const uint64_t id_at = s.id_at;
      const uint32_t id_len = s.id_len;
      if (outside(id_at, id_len, bytes_used)) {
        sound_records = false;
        break;
      }
      hit.file_id.resize(id_len);
      std::memcpy(hit.file_id.data(), texts + id_at, id_len);
    }
  });
  if (!read || !sound_records || store_->cut()) {
    distrust();
    return cut_short();
  }
  return out;
}

}  // namespace db::detail
