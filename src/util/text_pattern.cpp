/*
 * Forwards matching to a table of functions in a separately loaded module. The first find() or
 * replace_all() goes through compiled(), which opens the module and compiles the pattern once;
 * later calls reuse the handle. A null handle means the pattern is unusable.
 */
#include "util/text_pattern.h"

#include "util/private_module.h"
#include "util/text_pattern_module.h"

namespace util {
namespace {

util::Result<const detail::TextPatternEntry*> module() {
  // Patterns of static storage release their compiled form through it after main has ended.
  return kept_module<detail::TextPatternEntry>(detail::kTextPatternModuleFile, detail::kTextPatternModuleEntry,
                                               "the text pattern matcher");
}

}  // namespace

TextPattern::~TextPattern() {
  // compiled_ is set only after module() succeeded, so the result is dereferenced unchecked here
  // and in the matching calls.
  if (compiled_) (*module())->release(compiled_);
}

util::Status TextPattern::load() {
  auto opened = module();
  if (!opened) return std::move(opened).take_error();
  return {};
}

const void* TextPattern::compiled() const {
  // Threads may share a const pattern. A failure is final too: compiled_ stays null and later
  // calls do not try again.
  std::call_once(once_, [this] {
    auto opened = module();
    if (!opened) return;
    std::string error;
    compiled_ = (*opened)->compile(pattern_.data(), pattern_.size(), &error);
  });
  return compiled_;
}

bool TextPattern::find(std::string_view text, std::vector<std::string>* groups) const {
  const void* pattern = compiled();
  if (!pattern) return false;
  std::vector<std::string> ignored;
  return (*module())->find(pattern, text.data(), text.size(), groups ? groups : &ignored);
}

void TextPattern::replace_all(std::string& text, std::string_view rewrite) const {
  if (const void* pattern = compiled()) (*module())->replace_all(pattern, &text, rewrite.data(), rewrite.size());
}

}  // namespace util
