/*
 * Reads tokenizer.json into a table from token id to raw bytes, plus the few ids the decoding
 * steers by. load_vocabulary fills the table from the vocabulary first and the added tokens
 * second, so an id listed in both ends up with empty bytes. The start, end and timestamp ids are
 * then looked up among the added tokens alone, the blank in the vocabulary.
 */
#include "indexer/media/speech_vocabulary.h"

#include "util/json.h"

#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

namespace fs = std::filesystem;

namespace indexer::media::speech {
namespace {

// Byte-level BPE: every byte is written as one printable character; this maps the characters back.
std::map<int32_t, unsigned char> byte_decoder() {
  // These three ranges stand for themselves. The other bytes, in ascending order, take the
  // characters from 256 up: 0 to 32 come first, so a space (32) becomes 256 + 32 = 288, which is
  // U+0120.
  std::vector<int> bs;
  for (int b = '!'; b <= '~'; ++b) bs.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) bs.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) bs.push_back(b);
  std::vector<int> cs = bs;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    if (std::find(bs.begin(), bs.end(), b) == bs.end()) {
      bs.push_back(b);
      cs.push_back(256 + n++);
    }
  }
  std::map<int32_t, unsigned char> out;
  for (size_t i = 0; i < bs.size(); ++i) out[cs[i]] = static_cast<unsigned char>(bs[i]);
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

util::Result<Vocabulary> load_vocabulary(const fs::path& file) {
  util::Json doc;
  if (!util::json_parse(read_all(file), doc, nullptr, 64) || !doc.is_object())
    return util::err("the speech model's tokenizer.json cannot be read", util::ErrorKind::damaged);
  const auto model = doc.find("model");
  if (model == doc.end() || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object())
    return util::err("the speech model's tokenizer.json has no vocabulary", util::ErrorKind::damaged);
  const auto decoder = byte_decoder();
  Vocabulary v;
  // Ids may come in any order, so the table grows to the largest one seen and gaps stay empty. The
  // bound keeps a stray id from forcing a huge allocation.
  auto put = [&v](int64_t id, std::string bytes) {
    if (id < 0 || id > 1'000'000) return;
    if (static_cast<size_t>(id) >= v.bytes_of.size()) v.bytes_of.resize(static_cast<size_t>(id) + 1);
    v.bytes_of[static_cast<size_t>(id)] = std::move(bytes);
  };
  for (const auto& [token, id] : (*model)["vocab"].items()) {
    if (!id.is_number_integer()) continue;
    std::string bytes;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(token.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(token.size());
    while (left > 0) {
      utf8proc_int32_t cp = 0;
      const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
      // Malformed UTF-8 ends the token here; the bytes decoded so far are kept.
      if (n <= 0) break;
      if (auto it = decoder.find(cp); it != decoder.end()) bytes += static_cast<char>(it->second);
      p += n;
      left -= n;
    }
    put(id.get<int64_t>(), std::move(bytes));
  }
  std::map<std::string, int64_t> named;
  if (auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
    for (const auto& t : *added) {
      if (!t.is_object() || !t.contains("content") || !t.contains("id") || !t["id"].is_number_integer()) continue;
      if (!t["content"].is_string()) continue;
      named[t["content"].get<std::string>()] = t["id"].get<int64_t>();
      put(t["id"].get<int64_t>(), "");  // never written as text
    }
  }
  auto id_of = [&named](const char* name) { return named.count(name) ? named[name] : int64_t{-1}; };
  v.special.end_of_text = id_of("<|endoftext|>");
  v.special.start_of_transcript = id_of("<|startoftranscript|>");
  v.special.no_timestamps = id_of("<|notimestamps|>");
  // Without a token for time zero, timestamps are taken to start right after no_timestamps. If
  // that is missing too this gives 0, but the check below then fails the load.
  v.special.timestamp_begin = named.count("<|0.00|>") ? named["<|0.00|>"] : v.special.no_timestamps + 1;
  if (v.special.end_of_text < 0 || v.special.start_of_transcript < 0 || v.special.no_timestamps < 0)
    return util::err("the speech model's tokenizer.json lacks its special tokens", util::ErrorKind::damaged);
  // The space in the printable form byte_decoder gives it; blank stays absent when the vocabulary
  // has no such token.
  if (auto space = (*model)["vocab"].find("\u0120"); space != (*model)["vocab"].end() && space->is_number_integer())
    v.special.blank = space->get<int64_t>();
  return v;
}

}  // namespace indexer::media::speech
