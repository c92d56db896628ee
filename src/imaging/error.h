// ImagingError: the error behind most imaging commands and the per-photo work of ingest,
// previews, culling review, model files, disk checks and uploads. Each kind has a fixed display
// text; wrapping kinds carry the wrapped error and show its own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "cache/manifest/error.h"
#include "imaging/culling/scoring_profile/error.h"
#include "imaging/edit_bridge/error.h"

namespace lumivar::imaging {

// Declaration order is the order of the command-error mapping table.
enum class ImagingErrorKind : uint8_t {
  ImageIo = 0,                  // text: the image codec's error
  FileIo = 1,                   // text: the operating system's error
  DirectoryNotFound = 2,        // text: path
  NotADirectory = 3,            // text: path
  PathResolve = 4,              // text
  ZipCreation = 5,              // text: the ZIP writer's error
  Manifest = 6,                 // manifest
  ScoringProfile = 7,           // scoring_profile
  Xmp = 8,                      // xmp
  PhotoNotFound = 9,            // text: photo id
  RawDecode = 10,               // text
  OrfNeedsRawExtension = 11,    // nothing
  RawMetadata = 12,             // text
  OnnxRuntime = 13,             // text
  OnnxRuntimeUnavailable = 14,  // text
  ModelLoad = 15,               // text
  CloudFetch = 16,              // text
  ModelMissing = 17,            // text
  PipelineCancelled = 18,       // nothing
  InsufficientDiskSpace = 19,   // text: path; required_bytes, available_bytes
  Serialization = 20,           // text
  UploadRefused = 21,           // text
  UploadRefusedState = 22,      // text: engagement id, second: state text
  CullInProgress = 23,          // text: engagement id
};

// Immutable value; intentionally copyable.
struct ImagingError {
  ImagingErrorKind kind = ImagingErrorKind::FileIo;
  std::string text;
  std::string second;
  uint64_t required_bytes = 0;
  uint64_t available_bytes = 0;
  std::optional<cache::manifest::ManifestError> manifest;
  std::optional<culling::scoring_profile::ScoringProfileError> scoring_profile;
  std::optional<edit_bridge::XmpSidecarError> xmp;

  // A kind that carries one text (or nothing).
  static ImagingError make(ImagingErrorKind kind, std::string text = {});
  static ImagingError file_io(const std::error_code& ec);
  static ImagingError from(cache::manifest::ManifestError error);
  static ImagingError from(culling::scoring_profile::ScoringProfileError error);
  static ImagingError from(edit_bridge::XmpSidecarError error);
  static ImagingError insufficient_disk_space(std::string path, uint64_t required, uint64_t available);
  static ImagingError upload_refused_state(std::string engagement_id, std::string state);

  // The display text (fmt_imaging_error), such as "Photo not found: abc".
  std::string message() const;
};

// The display text of an operating-system error: its description followed by the error number,
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);

}  // namespace lumivar::imaging
