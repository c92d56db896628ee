// Calibration photos: the front end calibrates a camera body's clock from a photo taken of the
// platform's mobile app. From such a file on the local disk it needs the body's identity and the
// capture time as the camera recorded them, and a JPEG copy small enough to show and send
// (at most 2000 pixels on the long side, quality 85, the source's first APP1 segment carried over).
// Nothing here touches a manifest or an engagement.
//
// Functions here are blocking and keep no state; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "imaging/error.h"

namespace lumivar::imaging::bucketing {

// The extensions that take the RAW metadata reader here. Deliberately not the ingest's RAW list:
// orf, pef and rw2 are read as JPEG-style containers.
inline constexpr std::array<std::string_view, 6> CALIBRATION_RAW_EXTENSIONS = {"cr2", "cr3", "nef",
                                                                               "arw", "raf", "dng"};
// The longest side of the prepared JPEG, in pixels.
inline constexpr uint32_t CALIBRATION_MAX_EDGE = 2000;
// The JPEG quality of the prepared JPEG.
inline constexpr int CALIBRATION_JPEG_QUALITY = 85;

// True iff the file name's extension (after the last dot, ASCII case-insensitive) is one of
// CALIBRATION_RAW_EXTENSIONS. A name without extension, or with one that is not valid UTF-8, is
// not RAW.
bool is_calibration_raw_path(const std::filesystem::path& path);

// What the front end needs of a calibration photo: the body's identity and the capture time as the
// camera recorded them. Intentionally copyable.
struct CalibrationPhotoMetadata {
  std::string camera_serial;
  std::string capture_time;  // "%Y-%m-%dT%H:%M:%SZ"
  friend bool operator==(const CalibrationPhotoMetadata&,
                         const CalibrationPhotoMetadata&) = default;
};

// Reads the metadata of the file at `path` (already checked by the path policy): RAW reader for
// CALIBRATION_RAW_EXTENSIONS, the JPEG-container reader for everything else. Errors: the
// reader's (FileIo when the file vanished, RawMetadata "no readable EXIF in {}"); RawMetadata
// "no camera serial or make/model in EXIF" without a serial; RawMetadata "no capture time
// (DateTimeOriginal) in EXIF" without a capture time.
std::expected<CalibrationPhotoMetadata, ImagingError> read_calibration_metadata(
    const std::filesystem::path& path);

// The size a width x height image is prepared at: unchanged when the long side is at most
// CALIBRATION_MAX_EDGE, else scaled so the long side is exactly that (each side rounded half away
// from zero).
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
PixelSize calibration_target_size(uint32_t width, uint32_t height);

// The JPEG bytes of the calibration copy of the file at `path` (already checked by the path
// policy). The image format is recognised from the content; EXIF orientation is not applied;
// alpha is dropped. Errors (ImagingError kinds):
//   FileIo "<os text>"                               the file cannot be read
//   ImageIo "<decoder text>"                         not a decodable image
//   FileIo "calibration prep src image: {}" / "calibration prep resize: {}" /
//          "calibration prep buffer mismatch"       the resize step failed
//   ImageIo "<encoder text>"                         JPEG encoding failed
std::expected<std::string, ImagingError> prepare_calibration_jpeg(
    const std::filesystem::path& path);

// `encoded` (a JPEG) with the first APP1 segment of `source` inserted right after its
// start-of-image marker, when `source` is a JPEG with an APP1 segment before its scan data;
// otherwise `encoded` unchanged.
std::string carry_over_first_app1(std::string_view source, std::string_view encoded);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encode_base64(std::string_view bytes);

}  // namespace lumivar::imaging::bucketing
