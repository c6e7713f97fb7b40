// The sentence models that the build generates for tests (tests/fixtures/make_test_models.py).
#pragma once

#include <filesystem>

namespace testsupport {

// The tiny model's folder: model.onnx, tokenizer.json, vocab.txt and expected.json.
std::filesystem::path tiny_model_dir();

// Puts the tiny model where the embedder looks for its downloaded files (below the home folder that
// HOME names now), so that it loads without any network.
void install_tiny_model();

}  // namespace testsupport
