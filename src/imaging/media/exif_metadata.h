// ExifMetadata: the summary of a photo's EXIF that ingest stores as compact JSON in a photo's
// exif_json column — camera make and model (each also under a "_clean" key), a camera serial that
// identifies the body, the capture time in UTC, lens, ISO, aperture and shutter time. Read from RAW
// files (directly, or from the container's embedded EXIF blocks) and from JPEG files.
//
// Functions keep no state between calls; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/error.h"

namespace lumivar::imaging::media {

class ExifBlock;

// Intentionally copyable value.
struct ExifMetadata {
  std::string camera_make;
  std::string camera_make_clean;
  std::string camera_model;
  std::string camera_model_clean;
  std::optional<std::string> camera_serial;
  std::optional<std::string> capture_time;  // "%Y-%m-%dT%H:%M:%SZ"
  std::optional<std::string> lens_model;
  std::optional<uint32_t> iso;
  std::optional<float> aperture;
  std::optional<float> shutter_seconds;
  std::optional<uint32_t> white_balance_kelvin;  // never filled here

  // Compact JSON with all eleven keys in declaration order; absent values are null; aperture and
  // shutter_seconds as the shortest text of the float ("2.8", "0.004", "8.0").
  std::string serialize() const;
  bool operator==(const ExifMetadata&) const = default;
};

// The raw values read from one EXIF block. Intentionally copyable value.
struct ExifTags {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> body_serial_number;
  std::optional<std::string> image_unique_id;
  std::optional<std::string> date_time_original;
  std::optional<std::string> offset_time_original;
  std::optional<std::string> lens_model;
  std::optional<uint32_t> iso;
  std::optional<float> f_number;
  std::optional<float> exposure_time;

  // Fills every field that is still absent from `other`.
  void fill_missing_from(const ExifTags& other);
};

// The fields of the primary image of a parsed block.
ExifTags read_exif_fields(const ExifBlock& block);

// Builds the record from raw tags (cleaning, serial rule, capture time in UTC).
ExifMetadata summarize_exif(const ExifTags& tags);

// "+05:30" -> 19800 seconds, "-08:00" -> -28800; exactly six bytes after trimming, sign and ':'.
std::optional<int64_t> parse_exif_offset(std::string_view text);

// EXIF of a RAW file: read directly when the file is a container the EXIF reader knows; otherwise
// merged from the container's embedded EXIF blocks (first block wins per field).
// Errors: FileIo ("RAW file not found: {}") when the file's metadata cannot be read; RawMetadata
// ("no readable EXIF in {}") when no EXIF could be read at all.
std::expected<ExifMetadata, ImagingError> extract_raw_metadata(const std::filesystem::path& path);

// EXIF of a JPEG file; every EXIF problem gives the empty record (and a warning).
// Errors: FileIo ("Image file not found: {}") when the file's metadata cannot be read.
std::expected<ExifMetadata, ImagingError> extract_jpeg_metadata(const std::filesystem::path& path);

}  // namespace lumivar::imaging::media
