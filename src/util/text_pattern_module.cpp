// liblirvex_text_patterns.so: util::TextPattern's matching through RE2.
#include "util/text_pattern_module.h"
#include "util/build_identity.h"

#include <re2/re2.h>

#include <memory>

namespace {

// RE2::Quiet keeps a bad pattern out of the log; the reason goes back through `error` instead. On
// success the caller owns the object and must hand it to release().
void* compile(const char* pattern, std::size_t size, std::string* error) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern, size), RE2::Quiet);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re.release();
}

void release(void* compiled) { delete static_cast<RE2*>(compiled); }

bool find(const void* compiled, const char* text, std::size_t size, std::vector<std::string>* groups) {
  const RE2& re = *static_cast<const RE2*>(compiled);
  // Never negative here, as compile() hands out only patterns that are ok.
  const int count = re.NumberOfCapturingGroups();
  // Resized before the match, so without a match `groups` still loses its old contents.
  groups->assign(static_cast<std::size_t>(count), std::string());
  std::vector<RE2::Arg> args;
  std::vector<const RE2::Arg*> arg_list;
  args.reserve(groups->size());
  for (std::string& group : *groups) args.emplace_back(&group);
  // Addresses are taken only once `args` is full, since growing the vector would move its
  // elements.
  for (const RE2::Arg& arg : args) arg_list.push_back(&arg);
  return RE2::PartialMatchN(re2::StringPiece(text, size), re, arg_list.data(), count);
}

void replace_all(const void* compiled, std::string* text, const char* rewrite, std::size_t size) {
  RE2::GlobalReplace(text, *static_cast<const RE2*>(compiled), re2::StringPiece(rewrite, size));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* lirvex_text_patterns_entry_for_build(const char* build) {
  using namespace util::detail;
  // Static, so the pointer handed out stays valid after the call returns.
  static const TextPatternEntry entry{compile, release, find, replace_all};
  return util::same_build(build) ? &entry : nullptr;
}
