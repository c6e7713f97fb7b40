/*
 * Writes one numbered cue per segment whose text is more than white space; skipped segments use up
 * no number, so the count has no gaps.
 */
#include "indexer/media/srt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace indexer::media::speech {

std::string to_srt(const std::vector<Segment>& segments) {
  auto clock = [](double seconds) {
    // Rounding comes before the split, so 59.9996 s gives 00:01:00,000; negative times become
    // zero.
    const long long ms = std::llround(std::max(0.0, seconds) * 1000.0);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return std::string(buf);
  };
  std::string out;
  int cue = 0;
  for (const auto& s : segments) {
    if (s.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    out += std::to_string(++cue) + "\n" + clock(s.start) + " --> " + clock(s.end) + "\n" + s.text + "\n\n";
  }
  return out;
}

}  // namespace indexer::media::speech
