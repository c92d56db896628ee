/*
 * Serves the page's files from assets compiled into the program. load_embedded_asset finds an
 * asset by its relative path in embedded_assets() and Brotli-decompresses it into a buffer of the
 * recorded uncompressed size. mime_type_for picks the content type from the path's extension.
 */
#include "embedded_assets.h"

#include <brotli/decode.h>

namespace lumivar::shell {

std::optional<std::string> load_embedded_asset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.path != path) continue;
    // The output buffer is sized from the stored uncompressed size. A decode error, or output of a
    // different length, returns nothing instead of a partial file.
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                                reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type TYPES[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},     {".ttf", "font/ttf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"}, {".mp4", "video/mp4"},
  };
  // Compares the path's tail with each extension, lower-casing only the path because the table is
  // lower case: "PHOTO.JPG" gives image/jpeg. The first match in table order wins, and anything
  // unmatched, including a path without an extension, is application/octet-stream.
  for (const auto& t : TYPES) {
    if (path.size() >= t.ext.size()) {
      bool same = true;
      for (std::size_t i = 0; i < t.ext.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(path[path.size() - t.ext.size() + i])) == t.ext[i];
      }
      if (same) return t.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace lumivar::shell
