// Caption tracks turned into text, for hostile tracks of 4 to 32 MiB, against two baselines measured in the
// same run: the track copied into a new string (fresh pages from the system, as the parse's own result gets),
// and memcpy into a buffer already in memory (the floor for touching every byte). Time per byte that stays
// flat as the size doubles is linear.
#include "../common/bench.h"
#include "imports/youtube_captions.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A track of about `bytes` bytes: `head`, then `unit` repeated, then `tail`.
std::string track(const std::string& head, const std::string& unit, const std::string& tail, size_t bytes) {
  std::string s = head;
  s.reserve(bytes + head.size() + tail.size());
  while (s.size() + unit.size() <= bytes) s += unit;
  return s + tail;
}

// The best of a few runs, in milliseconds.
template <typename F>
double best_ms(F&& f, int runs = 5) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double start = bench::now_ms();
    f();
    best = std::min(best, bench::now_ms() - start);
  }
  return best;
}

}  // namespace

int main() {
  // Every large block comes fresh from the system, for the parse and the copy alike.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  struct Shape {
    const char* name;
    std::string head, unit, tail;
  };
  const Shape shapes[] = {
      {"references in one element", "<text>", "&lt;&gt;", "</text>"},
      {"&amp;amp; runs", "<text>", "&amp;amp;", "</text>"},
      {"unclosed markup", "<text>", "&lt;", "</text>"},
      {"many small elements", "", "<text start=\"1\">&lt;i&gt;word&lt;/i&gt;\n</text>", ""},
      {"plain words", "<text>", "word ", "</text>"},
  };
  std::printf("%-26s %4s %9s %9s %9s %8s %8s %8s\n", "track", "MiB", "parse ms", "copy ms", "memcpy ms",
              "/copy", "/memcpy", "ns/byte");
  size_t sink = 0;
  for (const Shape& shape : shapes) {
    for (size_t mib : {4, 8, 16, 32}) {
      const std::string xml = track(shape.head, shape.unit, shape.tail, mib << 20);
      std::vector<char> warm(xml.size(), 1);
      const double copy = best_ms([&] {
        std::string copy(xml);
        sink += static_cast<unsigned char>(copy[copy.size() / 2]);
      });
      const double memcpy_ms = best_ms([&] {
        std::memcpy(warm.data(), xml.data(), xml.size());
        sink += static_cast<unsigned char>(warm[warm.size() / 2]);
      });
      const double parse = best_ms([&] { sink += imports::youtube::plain_from_timedtext_xml(xml).size(); });
      std::printf("%-26s %4zu %9.1f %9.1f %9.1f %8.1f %8.1f %8.2f\n", shape.name, mib, parse, copy, memcpy_ms,
                  parse / copy, parse / memcpy_ms, parse * 1e6 / static_cast<double>(xml.size()));
    }
  }
  std::fprintf(stderr, "(%zu)\n", sink);
  return 0;
}
