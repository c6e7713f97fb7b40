// indexer::media::speech: timed text as the SRT cues whisper-cli writes.
#pragma once

#include <string>
#include <vector>

namespace indexer::media::speech {

struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
};

// Segments as SRT cues ("1\n00:00:00,000 --> 00:00:01,500\n Hello.\n\n"), empty texts left out.
std::string to_srt(const std::vector<Segment>& segments);

}  // namespace indexer::media::speech
