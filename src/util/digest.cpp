/*
 * Computes digests, base64 and Ed25519 checks through a table of functions fetched from a separate
 * module, while hex and same_bytes work without it. A Hash owns one state made by that module:
 * start() creates it, update() feeds it, finish() reads the result and the destructor releases it.
 * A module that cannot be opened surfaces as the Result's error.
 */
#include "util/digest.h"

#include "util/digest_module.h"
#include "util/private_module.h"

namespace util::digest {
namespace {

using detail::DigestEntry;

util::Result<const DigestEntry*> module() {
  return kept_module<DigestEntry>(detail::kDigestModuleFile, detail::kDigestModuleEntry,
                                  "the digest library");
}

}  // namespace

util::Result<Hash> Hash::start(Algorithm algorithm) {
  auto opened = module();
  if (!opened) return std::move(opened).take_error();
  void* state = (*opened)->hash_start(algorithm == Algorithm::Sha256 ? 0 : 1);
  if (!state) return util::err("the digest could not be started");
  return Hash(state);
}

// The source gives up the state, so the two destructors do not release it twice.
Hash::Hash(Hash&& other) noexcept : state_(other.state_), failed_(other.failed_) { other.state_ = nullptr; }

Hash::~Hash() {
  if (state_) (*module())->hash_release(state_);
}

void Hash::update(const void* data, std::size_t size) {
  // A failed update sticks: later pieces are skipped and finish() returns an error instead of a
  // digest with a gap.
  if (state_ && !failed_ && !(*module())->hash_update(state_, data, size)) failed_ = true;
}

util::Result<std::string> Hash::finish() {
  unsigned char out[64];
  const std::size_t size = state_ && !failed_ ? (*module())->hash_finish(state_, out) : 0;
  if (size == 0) return util::err("the digest could not be computed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

util::Result<std::string> sha256(std::string_view bytes) {
  auto hash = Hash::start(Algorithm::Sha256);
  if (!hash) return std::move(hash).take_error();
  hash->update(bytes);
  return hash->finish();
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps both indexes within 0 to 15; byte 0xAF gives 10 and 15, "af".
  for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

util::Result<std::string> base64_encode(std::string_view bytes) {
  auto opened = module();
  if (!opened) return std::move(opened).take_error();
  // 5 bytes give 4 * (7 / 3) + 1 = 9: eight characters and one spare byte, cut off by resizing to
  // the returned length.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize((*opened)->base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data()));
  return out;
}

util::Result<std::optional<std::string>> base64_decode(std::string_view text) {
  auto opened = module();
  if (!opened) return std::move(opened).take_error();
  // An empty optional means the text is not valid base64; an error means the module could not be
  // opened.
  if (text.size() % 4 != 0) return std::optional<std::string>();
  // The decoder turns padding into zero bytes and accepts it anywhere; only one or two at the end are padding.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // "QQ==" has pad 2 and its first '=' at 2, which passes; "Q=Q=" has pad 1 and an '=' at 1,
  // before 3, and is refused.
  if (text.find('=') < text.size() - pad) return std::optional<std::string>();
  std::string out(text.size() / 4 * 3, '\0');
  const long n = (*opened)->base64_decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::optional<std::string>();
  // For "QQ==", 3 decoded bytes less 2 of padding leave 1.
  out.resize(static_cast<std::size_t>(n) - pad);
  return std::optional<std::string>(std::move(out));
}

util::Result<bool> ed25519_verify(const unsigned char* key, const unsigned char* signature, std::string_view message) {
  auto opened = module();
  if (!opened) return std::move(opened).take_error();
  return (*opened)->ed25519_verify(key, signature, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
}

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from stopping at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace util::digest
