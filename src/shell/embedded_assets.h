// The front end's files, compiled into the program brotli-compressed, and their lookup by path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumivar::shell {

// Immutable; safe to share.
struct EmbeddedAsset {
  std::string_view path;                    // relative to the front end's root, such as "index.html"
  std::span<const unsigned char> compressed;  // brotli stream
  std::size_t size = 0;                     // size once decompressed
};

// Every embedded file (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// The decompressed file at `path` ("" and "/" mean "index.html"), or empty when there is none.
std::optional<std::string> load_embedded_asset(std::string_view path);

// The MIME type for a file name, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace lumivar::shell
