// Small JPEG files with an EXIF capture time, for tests of the tools that read photo folders and
// of the ingest.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumivar::testing {

// Writes a 64 x 48 JPEG whose pixels depend on `seed`, with an EXIF DateTimeOriginal of
// `date_time` ("2024:05:14 10:23:45") when given.
void write_jpeg_with_capture_time(const std::filesystem::path& path, int seed,
                                  const std::optional<std::string>& date_time);

// Writes `rgb` (8-bit RGB, rows top to bottom, `width` x `height` pixels) as a JPEG of quality
// `quality` without metadata.
void write_rgb_jpeg(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& rgb,
                    int quality);

// `rgb` as write_rgb_jpeg writes it (quality 95), as a camera writes it to its card: with an EXIF
// DateTimeOriginal of `date_time` ("2024:05:14 10:23:45") and BodySerialNumber `camera_serial`.
void write_camera_jpeg(const std::filesystem::path& path, int width, int height,
                       const std::vector<uint8_t>& rgb, const std::string& date_time,
                       const std::string& camera_serial);

// A 320 x 240 JPEG (quality 95) for culls with the stand-in models of the build tree: a green
// ramp without red, rising or falling from left to right, over a blue level (the eye-state
// stand-in finds the left eye open when blue is bright), and a white 4x4 block at (face_x,
// face_y), which the stand-in detector sees as the only face; no face when face_x is negative.
struct StandInShot {
  bool rising = true;
  uint8_t blue = 220;
  int face_x = 160;
  int face_y = 120;
};
void write_stand_in_shot(const std::filesystem::path& path, const StandInShot& shot);

}  // namespace lumivar::testing
