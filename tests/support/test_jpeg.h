// Small JPEG files with an EXIF capture time, for tests of the tools that read photo folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumivar::testing {

// Writes a 64 x 48 JPEG whose pixels depend on `seed`, with an EXIF DateTimeOriginal of
// `date_time` ("2024:05:14 10:23:45") when given.
void write_jpeg_with_capture_time(const std::filesystem::path& path, int seed,
                                  const std::optional<std::string>& date_time);

}  // namespace lumivar::testing
