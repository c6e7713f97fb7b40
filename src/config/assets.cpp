/*
 * Answers a request path with a file of the embedded front end, decompressed and labelled with its
 * content type. lookup_asset turns the path into a few candidate keys, takes the first one in the
 * table and decodes that file's Brotli data. The table belongs to the caller and is only read, and
 * decoded bytes are not kept, so a repeated request decodes again.
 */
#include "config/assets.h"

#include "util/percent.h"

#include <brotli/decode.h>

namespace config {

namespace {

// A linear search for the exact key; the first of two equal keys wins. The pointer leads into the
// table's data and is valid as long as that is.
const embedded::EmbeddedAsset* find(const AssetTable& table, std::string_view key) {
  for (const auto& asset : table.assets) {
    if (asset.path == key) return &asset;
  }
  return nullptr;
}

}  // namespace

util::Result<std::string> brotli_decode(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return util::err("out of memory");
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  size_t avail_in = stream.size();
  // Starting from this value makes the loop run at least once.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[1 << 16];
  // The whole stream is supplied at once, so a request for more input means it was cut short. That
  // ends the loop and is reported as corrupt below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appends just the part of the buffer that was filled: 150000 bytes arrive as 65536, 65536 and
    // 18928.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  }
  // Freed before the result is tested, so the error return does not leak the decoder.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return util::err("corrupt compressed asset");
  return out;
}

std::string content_type_for(std::string_view path) {
  struct Type {
    const char* ext;
    const char* type;
  };
  static const Type types[] = {
      {".html", "text/html"},         {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},          {".webp", "image/webp"},      {".ico", "image/x-icon"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
      {".txt", "text/plain"},         {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  for (const auto& t : types) {
    // Case counts: "a.png" is an image, "a.PNG" falls through to the general type.
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

bool is_html(std::string_view path) { return path.ends_with(".html"); }

util::Result<AssetResponse> lookup_asset(const AssetTable& table, std::string_view request_path) {
  std::string path = util::percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const embedded::EmbeddedAsset* asset = nullptr;
  // "docs" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html". An unknown path
  // therefore gets the page shell, and the error below needs a table without one.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    asset = find(table, "/" + candidate);
    if (asset) break;
  }
  if (!asset) return util::err("asset not found: " + std::string(request_path));
  auto body = brotli_decode(asset->brotli);
  if (!body.ok()) return std::move(body).take_error();
  // The type comes from the key that matched, not from the request, so "/docs" answered by
  // "/docs.html" is served as text/html.
  return AssetResponse{std::string(asset->path), std::move(body).value(), content_type_for(asset->path)};
}

}  // namespace config
