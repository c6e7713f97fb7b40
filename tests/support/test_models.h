// The sentence models that the build generates for tests (tests/fixtures/make_test_models.py).
#pragma once

#include "indexer/media/speech.h"

#include <filesystem>
#include <string>

namespace testsupport {

// The tiny model's folder: model.onnx, tokenizer.json, vocab.txt and expected.json.
std::filesystem::path tiny_model_dir();

// The tiny speech model's folder: encoder_model.onnx, decoder_model_merged.onnx, tokenizer.json, speech.wav,
// silence.wav and expected.json.
std::filesystem::path tiny_speech_model_dir();
// The tiny speech model as a hub serves it (file names as in its folder), with the digests of its files; a
// non-empty `encoder_digest` replaces the encoder's.
indexer::media::speech::ModelSource tiny_speech_source(const std::string& encoder_digest = "");

// Puts the tiny model where the embedder looks for its downloaded files (below the home folder that
// HOME names now), so that it loads without any network.
void install_tiny_model();

}  // namespace testsupport
