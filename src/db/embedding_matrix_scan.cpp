#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/scan_kernel.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace db::detail {

using namespace scan_kernel;

util::Result<MatrixScan> EmbeddingMatrix::scan(const std::vector<float>& q,
                                               const std::vector<std::filesystem::path>& roots, size_t keep) {
  const Header& h = head();
  const size_t n_rows = h.rows, n_slots = h.slots;
  const Row* all = rows();
  const Slot* files = slots();
  // Which files count: joined (the row exists) and within the roots. A path found inside stays inside
  // until its row or the roots change; one outside is asked again, as it may come to resolve inside.
  if (roots != roots_ || inside_epoch_ != h.epoch) {
    roots_ = roots;
    inside_epoch_ = h.epoch;
    inside_gen_.assign(n_slots, 0);
  }
  inside_gen_.resize(n_slots, 0);
  std::vector<uint8_t> inside(n_slots);
  bool faulty_file = false;
  for (size_t i = 0; i < n_slots; ++i) {
    const Slot& s = files[i];
    if (!s.exists) continue;
    if (s.id_type != SQLITE_TEXT || s.name_type != SQLITE_TEXT || s.path_type != SQLITE_TEXT) faulty_file = true;
    if (!roots_.empty() && inside_gen_[i] != s.gen + 1) {
      const std::string path(path_of(s));
      if (std::any_of(roots_.begin(), roots_.end(), [&](const std::filesystem::path& r) { return path_under_vault(path, r); }))
        inside_gen_[i] = s.gen + 1;
    }
    inside[i] = roots_.empty() || inside_gen_[i] == s.gen + 1;
  }

  // A joined row that a reader would reject fails the search, as reading it would, wherever it lies.
  if (h.faulty || faulty_file) {
    for (size_t r = 0; r < n_rows; ++r) {
      const Row& row = all[r];
      if (row.kind == kDead) continue;
      const Slot& s = files[row.slot];
      if (!s.exists) continue;
      if (s.id_type != SQLITE_TEXT) return column_type_error(s.id_type, 0, "file_id");
      if (s.name_type != SQLITE_TEXT) return column_type_error(s.name_type, 1, "name");
      static const char* const kNames[] = {"", "", "chunk_index", "content", "heading_path", "embedding"};
      if (row.fault_col) return column_type_error(row.fault_type, row.fault_col, kNames[row.fault_col]);
      if (s.path_type != SQLITE_TEXT) return column_type_error(s.path_type, 6, "path");
    }
  }

  const size_t n = q.size();
  float qq = 0.0f;
  for (float x : q) qq += x * x;
  const size_t blocks = (n_rows + kBlock - 1) / kBlock;
  const float* matrix = values();
  const float* kept_aside = aside();

  auto run = [&](size_t first_block, size_t end_block, TopRows& part) {
    float dot[kBlock];
    for (size_t b = first_block; b < end_block; ++b) {
      const size_t r0 = b * kBlock, r1 = std::min(n_rows, r0 + kBlock);
      if (n == kWidth) dot_block(matrix + b * kBlockFloats, q.data(), dot);
      for (size_t r = r0; r < r1; ++r) {
        const Row& row = all[r];
        if (row.kind == kDead || !inside[row.slot]) continue;
        ++part.total;
        float score = 0.0f;
        if (row.kind == kMatrix) {
          if (n == kWidth) score = cosine_from_sums(dot[r - r0], row.norm_sq, qq);
        } else if (n > 0 && row.aside_len == n) {
          const float* e = kept_aside + row.aside_at;
          float d = 0.0f, ee = 0.0f;
          for (size_t i = 0; i < n; ++i) d += e[i] * q[i];
          for (size_t i = 0; i < n; ++i) ee += e[i] * e[i];
          score = cosine_from_sums(d, ee, qq);
        }
        part.offer({score, r}, keep);
      }
    }
  };

  // Several threads over large matrices, each over its own run of blocks; the parts' selections merge
  // exactly since the ranking is a total order.
  constexpr size_t kBlocksPerThread = 256;  // 8k rows, 12 MiB: well above what starting a thread costs
  const size_t threads =
      std::clamp<size_t>(blocks / kBlocksPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<TopRows> parts(threads);
  {
    std::vector<std::thread> workers;
    const size_t per = (blocks + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
      const size_t from = std::min(blocks, t * per), to = std::min(blocks, (t + 1) * per);
      try {
        workers.emplace_back(run, from, to, std::ref(parts[t]));
      } catch (const std::system_error&) {
        run(from, to, parts[t]);  // no thread to be had: this one does the part
      }
    }
    run(0, std::min(blocks, per), parts[0]);
    for (auto& w : workers) w.join();
  }

  MatrixScan out;
  std::vector<Ranked> best;
  bool any = false;
  Ranked first{0.0f, 0};
  for (auto& p : parts) {
    out.total += p.total;
    if (p.any && (!any || before(p.best, first))) first = p.best;
    any = any || p.any;
    best.insert(best.end(), p.heap.begin(), p.heap.end());
  }
  if (any) out.best_score = first.score;
  std::sort(best.begin(), best.end(), before);
  if (best.size() > keep) best.resize(keep);
  out.best.reserve(best.size());
  for (const auto& b : best) {
    const Row& row = all[b.row];
    out.best.push_back({b.score, row.chunk_id, row.chunk_index, std::string(id_of(files[row.slot]))});
  }
  return out;
}

}  // namespace db::detail

