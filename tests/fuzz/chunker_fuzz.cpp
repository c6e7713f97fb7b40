// libFuzzer target: the chunker must accept any bytes and keep its invariants.
#include "indexer/queue/chunker.h"
#include "util/unicode_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto chunks = indexer::chunker::semantic_chunk(text);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    if (c.index != i) abort();
    if (c.content.empty() || util::trim(c.content) != c.content) abort();
    if (c.heading_path.size() > 1) abort();
    // The estimate is taken from the untrimmed buffer, which holds at least the content.
    if (c.token_count < (c.content.size() + 3) / 4) abort();
  }
  const std::string stripped = indexer::chunker::strip_noise_lines(text);
  if (stripped.size() > text.size()) abort();
  return 0;
}
