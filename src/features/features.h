// features: the optional capabilities that need outside tools, and whether they are ready on this machine.
#pragma once

namespace features {

// True when audio and video can be transcribed: ffmpeg and whisper-cli are found and the English speech
// model ("ggml-base.en.bin" in the models folder) is a file of more than 1,000,000 bytes.
bool video_ready();

}  // namespace features
