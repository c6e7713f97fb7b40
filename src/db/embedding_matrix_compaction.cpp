#include "db/embedding_matrix.h"

#include "db/matrix_columns.h"
#include "db/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace db::detail {

using namespace matrix_columns;

// Moves the live rows down over the dead ones, keeping their order; a row only ever moves to a lower
// position, whose lane no later row uses, so the copy can run in place.
void EmbeddingMatrix::compact() {
  const size_t n = head().rows;
  Row* all = rows();
  float* v = values();
  size_t out = 0;
  for (size_t r = 0; r < n; ++r) {
    if (all[r].kind == kDead) continue;
    if (out != r) {
      all[out] = all[r];
      if (all[r].kind == kMatrix) {
        const float* from = v + (r / kBlock) * kBlockFloats + r % kBlock;
        float* to = v + (out / kBlock) * kBlockFloats + out % kBlock;
        for (size_t i = 0; i < kWidth; ++i) to[i * kBlock] = from[i * kBlock];
      }
    }
    ++out;
  }
  head().rows = out;
  head().dead = 0;
}

// Texts and aside rows are only appended; once more than half is left over, the live ones are packed.
void EmbeddingMatrix::compact_heaps() {
  Header& h = head();
  if (h.bytes_garbage > 65536 && h.bytes_garbage > h.bytes_used / 2) {
    std::string packed;
    packed.reserve(h.bytes_used - h.bytes_garbage);
    for (size_t i = 0; i < h.slots; ++i) {
      Slot& s = slots()[i];
      const std::string_view id = id_of(s), path = path_of(s);
      const uint64_t id_at = packed.size();
      packed.append(id);
      const uint64_t path_at = packed.size();
      packed.append(path);
      s.id_at = id_at;
      s.path_at = path_at;
    }
    std::memcpy(bytes(), packed.data(), packed.size());
    h.bytes_used = packed.size();
    h.bytes_garbage = 0;
  }
  if (h.aside_garbage > 16384 && h.aside_garbage > h.aside_used / 2) {
    std::vector<float> packed;
    for (size_t r = 0; r < h.rows; ++r) {
      Row& row = rows()[r];
      if (row.kind != kAside) continue;
      if (row.aside_at > h.aside_used || row.aside_len > h.aside_used - row.aside_at) {
        records_damaged_ = true;  // the write fails, and the copy is loaded again
        return;
      }
      const uint64_t at = packed.size();
      packed.insert(packed.end(), aside() + row.aside_at, aside() + row.aside_at + row.aside_len);
      row.aside_at = at;
    }
    if (!packed.empty()) std::memcpy(aside(), packed.data(), packed.size() * sizeof(float));
    h.aside_used = packed.size();
    h.aside_garbage = 0;
  }
}

}  // namespace db::detail
