// features: the optional capabilities that need outside tools, and whether they are ready on this machine.
#pragma once

namespace features {

// True when audio and video can be transcribed (the indexer's media tools decide).
bool video_ready();

}  // namespace features
