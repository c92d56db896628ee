// The opener: hands a URL to the desktop's default handler, opens a folder in the file manager, or
// shows a file selected in its folder. Nothing is ever run through a shell, and a local file is
// never opened with a program: files are only shown.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumivar::lib {

// Thread-safe.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an http, https or mailto URL with the default handler; other schemes are refused.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Opens the existing folder `dir` in the file manager (its file:// URI to the default handler).
  virtual std::expected<void, std::string> open_directory(const std::filesystem::path& dir) = 0;
  // Shows the existing file or folder `path` selected in the file manager.
  virtual std::expected<void, std::string> reveal_item(const std::filesystem::path& path) = 0;
};

// True iff `url` may be handed to the desktop: its scheme is http, https or mailto (any case).
bool is_openable_url(std::string_view url);

}  // namespace lumivar::lib
