// indexer::media::ocr: turns an image into the Markdown body of its companion note, and reads the words
// of an image with tesseract (also for video stills).
#pragma once

#include "indexer/media/tools.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace indexer::media::ocr {

struct OcrWord {
  std::string text;
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float conf = 0;
  uint32_t line = 0;
};

// The image document (file facts, appearance, picture model, on-screen text), or an error text.
util::Result<std::string> extract_image_text(const tools::Settings& settings, const std::filesystem::path& path);

// What tesseract made of one picture: the page modes are tried in turn until one reads a word; a run that
// times out ends the picture's OCR (the next mode would hang on the same picture).
struct TesseractRead {
  enum class Outcome { unavailable, read, timed_out };
  Outcome outcome = Outcome::unavailable;
  std::vector<OcrWord> words;  // empty when every mode ran and read nothing
};
TesseractRead read_words(const tools::Settings& settings, const std::filesystem::path& path);

// Absent when tesseract cannot be used; empty when it read nothing (or ran out of time).
std::optional<std::vector<OcrWord>> run_tesseract_tsv(const tools::Settings& settings,
                                                     const std::filesystem::path& path);
// The words of tesseract's TSV output (word level, confidence 20 or more, text not blank).
std::vector<OcrWord> parse_tsv(std::string_view tsv);

// The "## On-screen text" section for a non-empty word list.
std::string render_ocr_section(const std::vector<OcrWord>& words, uint32_t image_width, uint32_t image_height);
// The words' lines in line-number order, one line of text each.
std::string full_text(const std::vector<OcrWord>& words);

std::optional<std::string> ocr_plain_text(const tools::Settings& settings, const std::filesystem::path& path);
std::optional<std::string> ocr_image_brief(const tools::Settings& settings, const std::filesystem::path& path,
                                           uint32_t width, uint32_t height);

}  // namespace indexer::media::ocr
