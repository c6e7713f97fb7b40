// Hashes, base64 and Ed25519 checks through the crypto module, against published test vectors.
#include "util/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads two hex digits at a time and appends one byte, so "d75a" gives 0xD7 then 0x5A. An odd last
// digit is dropped, empty text gives an empty string, and a pair such as "zz" makes std::stoi
// throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Feeds each input in pieces of three sizes, since the digest must depend on the bytes alone and
// not on how update receives them.
TEST(Digest, HashesMatchTheirPublishedVectorsWhateverThePieces) {
  struct Case {
    util::digest::Algorithm algorithm;
    std::string input;
    const char* hex;
  };
  const std::string million(1'000'000, 'a');
  const Case cases[] = {
      {util::digest::Algorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {util::digest::Algorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {util::digest::Algorithm::Sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {util::digest::Algorithm::Blake2b512, "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
       "18d38aa8dbf1925ab92386edd4009923"},
  };
  for (const auto& c : cases) {
    // Pieces of 7 do not divide SHA-256's 64-byte block, so they straddle its edges; the million
    // bytes in pieces of 65,536 take 16 updates, the last one of 16,960 bytes.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65'536}}) {
      auto hash = util::digest::Hash::start(c.algorithm);
      ASSERT_TRUE(hash.ok()) << hash.error();
      // substr shortens the last piece to what is left. For the empty input the loop never runs,
      // so finish straight after start must give the hash of no bytes.
      for (std::size_t at = 0; at < c.input.size(); at += piece) hash->update(std::string_view(c.input).substr(at, piece));
      auto digest = hash->finish();
      ASSERT_TRUE(digest.ok()) << digest.error();
      EXPECT_EQ(util::digest::hex(*digest), c.hex) << c.input.size() << " bytes in pieces of " << piece;
    }
  }
  // The one-call form must agree with the piecewise one; index 1 is the "abc" row, so keep its
  // place in the table.
  auto whole = util::digest::sha256("abc");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(util::digest::hex(*whole), cases[1].hex);
}

TEST(Digest, Base64RoundTripsAndRefusesWhatIsNotPaddedBase64) {
  // Lengths 0 to 6 cover no padding, one "=" and two. The last value needs its explicit length of
  // 3, because its first byte is zero and would otherwise end the string.
  const std::pair<std::string, std::string> pairs[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\0", 3), "AP8A"}};
  for (const auto& [bytes, text] : pairs) {
    auto encoded = util::digest::base64_encode(bytes);
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    EXPECT_EQ(*encoded, text);
    // Two layers come back: the outer result tells whether the call worked, the inner optional
    // whether the text was base64. Malformed text is therefore an empty optional, not an error.
    auto decoded = util::digest::base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_TRUE(decoded->has_value()) << text;
    EXPECT_EQ(**decoded, bytes) << text;
  }
  // Wrong lengths, too much padding, padding before the end, a character outside the alphabet, and
  // a space.
  for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zg==Zm9v", "Zm9v!A==", "Zm 9v"}) {
    auto decoded = util::digest::base64_decode(bad);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_FALSE(decoded->has_value()) << bad;
  }
}

TEST(Digest, Ed25519AcceptsOnlyTheSignedMessageUnderItsKey) {
  // The first vector of RFC 8032: the empty message.
  const std::string key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string signature = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  // No length travels with the pointer, so the strings must hold the full 32-byte key and 64-byte
  // signature and outlive the call.
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  auto good = util::digest::ed25519_verify(u(key), u(signature), "");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_TRUE(*good);

  std::string other_signature = signature;
  // One flipped bit is enough to make the signature wrong.
  other_signature[10] ^= 1;
  std::string other_key = key;
  other_key[0] ^= 1;
  struct Case {
    const char* name;
    const std::string& key;
    const std::string& signature;
    std::string_view message;
  };
  for (const Case& c : {Case{"another message", key, signature, "x"}, Case{"a changed signature", key, other_signature, ""},
                        Case{"another key", other_key, signature, ""}}) {
    auto checked = util::digest::ed25519_verify(u(c.key), u(c.signature), c.message);
    // A signature that does not match is a normal answer of false, so ok() must still hold.
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_FALSE(*checked) << c.name;
  }
}

TEST(Digest, SameBytesComparesWholeTexts) {
  EXPECT_TRUE(util::digest::same_bytes("", ""));
  EXPECT_TRUE(util::digest::same_bytes("state-1", "state-1"));
  EXPECT_FALSE(util::digest::same_bytes("state-1", "state-2"));
  EXPECT_FALSE(util::digest::same_bytes("xtate-1", "state-1"));
  EXPECT_FALSE(util::digest::same_bytes("state", "state-1"));
  // The explicit lengths keep the zero byte inside the views; a comparison that stopped there
  // would see "a" twice and call them equal.
  EXPECT_FALSE(util::digest::same_bytes(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
