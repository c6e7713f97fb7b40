/*
 * Signs data with throwaway minisign keys and checks which public keys parse and which signatures
 * verify against a file on disk. Each test makes its keys, parses the public half, and passes the
 * parsed key, the signature text and a path to verify_file. The refusal test starts from one good
 * signature and spoils one thing per case, so the error text shows which check caught it.
 */
#include "util/minisign.h"

#include "support/minisign_keys.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using testsupport::MinisignKeys;

// The stream is a temporary, closed at the end of its statement, so the bytes are in the file
// before the path is returned.
std::filesystem::path write(const testsupport::TempDir& dir, const std::string& name, const std::string& data) {
  std::filesystem::path p = dir.path() / name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

// Changes one byte of a base64 line's payload so it still decodes.
std::string flip_line(std::string text, size_t line, size_t column) {
  size_t at = 0;
  for (size_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
  char& c = text[at + column];
  c = c == 'A' ? 'B' : 'A';
  return text;
}

TEST(Minisign, PublicKeyForms) {
  MinisignKeys keys;
  const std::string file = keys.public_key_file();
  // The key line alone, without the comment line above it.
  const std::string line = file.substr(file.find('\n') + 1);
  for (const std::string& form : {file, line, keys.public_key_config(), "  " + keys.public_key_config() + "\n"}) {
    auto key = util::minisign::parse_public_key(form);
    ASSERT_TRUE(key.ok()) << form;
  }
  // The last entry is sound base64 but decodes to 32 bytes, while a minisign public key has 42: 2
  // for the algorithm, 8 for the key id and 32 for the key.
  for (const std::string& bad : {std::string(), std::string("untrusted comment: x\n"), std::string("RWQ="),
                                 MinisignKeys::base64("Ed" + std::string(30, 'k'))}) {
    auto key = util::minisign::parse_public_key(bad);
    ASSERT_FALSE(key.ok()) << bad;
    EXPECT_EQ(key.error(), "invalid minisign public key");
  }
}

TEST(Minisign, GoodSignaturesVerify) {
  MinisignKeys keys;
  testsupport::TempDir dir;
  // 200003 bytes with a distinct ending, so a reader that stopped early or skipped the tail would
  // fail.
  const std::string data = std::string(200000, 'p') + "end";
  auto file = write(dir, "package.deb", data);
  auto key = util::minisign::parse_public_key(keys.public_key_config()).value();
  for (bool legacy : {false, true}) {
    const std::string sig = keys.sign(data, legacy);
    // The signature is accepted both as its plain text and with that whole text wrapped in base64
    // once more.
    for (const std::string& form : {sig, MinisignKeys::base64(sig)}) {
      auto ok = util::minisign::verify_file(key, form, file);
      EXPECT_TRUE(ok.ok()) << "legacy " << legacy << ": " << ok.error();
    }
  }
  auto empty = write(dir, "empty.deb", "");
  EXPECT_TRUE(util::minisign::verify_file(key, keys.sign(""), empty).ok());
}

TEST(Minisign, RefusesWhatWasNotSignedByTheKey) {
  MinisignKeys keys, other;
  testsupport::TempDir dir;
  const std::string data = "package bytes";
  auto file = write(dir, "package.deb", data);
  auto key = util::minisign::parse_public_key(keys.public_key_file()).value();
  const std::string good = keys.sign(data);

  // The other key, but claiming our key's id: the signature bytes themselves must be checked.
  auto forged_key = util::minisign::parse_public_key(other.public_key_file()).value();
  forged_key.key_id = key.key_id;

  // Padding inside a line, where a lax decoder reads it as zero bits.
  std::string inner_padding = good;
  inner_padding[good.find('\n') + 1 + 20] = '=';

  std::string swapped_comment = good;
  // Both strings are 16 characters, so the comment changes in content but not in length.
  swapped_comment.replace(swapped_comment.find("file:package.deb"), 16, "file:evil.deb...");

  struct Case {
    const char* what;
    std::string signature;
    std::string expected;
    const util::minisign::PublicKey* with = nullptr;
  };
  // Column 20 of the signature line falls in byte 15 (20 * 6 / 8), past the 2 algorithm and 8 key
  // id bytes. The id therefore still matches, and the failure reported is the file's signature,
  // not the wrong key.
  const Case cases[] = {
      {"signed by another key", other.sign(data), "signature was made with another key"},
      {"other file's signature", keys.sign("package bytez"), "signature does not match the file"},
      {"same id, other key", good, "signature does not match the file", &forged_key},
      {"signature bytes changed", flip_line(good, 1, 20), "signature does not match the file"},
      {"trusted comment changed", swapped_comment, "signature's trusted comment does not verify"},
      {"global signature changed", flip_line(good, 3, 5), "signature's trusted comment does not verify"},
      {"empty", "", "malformed signature"},
      {"two lines only", good.substr(0, good.find("\ntrusted comment: ") + 1), "malformed signature"},
      {"not base64", "untrusted comment: x\n!!!\ntrusted comment: y\n!!!\n", "malformed signature"},
      {"padding inside base64", inner_padding, "malformed signature"},
      {"unknown algorithm", keys.sign(data).replace(good.find('\n') + 1, 3, "RUF"), "unsupported signature algorithm"},
  };
  for (const Case& c : cases) {
    // A null `with` means the case uses the matching key.
    auto r = util::minisign::verify_file(c.with ? *c.with : key, c.signature, file);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }

  auto missing = util::minisign::verify_file(key, good, dir.path() / "gone.deb");
  ASSERT_FALSE(missing.ok());
  // The message names only the last part of the path, followed by the system's own text.
  EXPECT_EQ(missing.error(), "could not read gone.deb: No such file or directory");
}

}  // namespace
