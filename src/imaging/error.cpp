/*
 * Builds ImagingError values and their display texts. Each factory fills only the fields its kind
 * uses: make sets kind and text, and the wrapping factories store the inner error in its optional
 * while leaving text empty. message() switches on kind and formats text, the wrapped error's own
 * message, or the byte counts.
 */
#include "imaging/error.h"

#include <fmt/format.h>

namespace lumivar::imaging {

ImagingError ImagingError::make(ImagingErrorKind kind, std::string text) {
  // Starting from a default value leaves second, the byte counts and every wrapped optional empty
  // or zero.
  ImagingError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

ImagingError ImagingError::file_io(const std::error_code& ec) {
  return make(ImagingErrorKind::FileIo, os_error_text(ec));
}

ImagingError ImagingError::from(cache::manifest::ManifestError error) {
  // text stays empty; message() shows manifest->message() instead.
  ImagingError e = make(ImagingErrorKind::Manifest);
  e.manifest = std::move(error);
  return e;
}

ImagingError ImagingError::from(culling::scoring_profile::ScoringProfileError error) {
  ImagingError e = make(ImagingErrorKind::ScoringProfile);
  e.scoring_profile = std::move(error);
  return e;
}

ImagingError ImagingError::from(edit_bridge::XmpSidecarError error) {
  ImagingError e = make(ImagingErrorKind::Xmp);
  e.xmp = std::move(error);
  return e;
}

// The path goes into text. For example, ("/data", 100, 40) displays as "Insufficient disk space on
// /data: required 100 bytes, available 40 bytes".
ImagingError ImagingError::insufficient_disk_space(std::string path, uint64_t required, uint64_t available) {
  ImagingError e = make(ImagingErrorKind::InsufficientDiskSpace, std::move(path));
  e.required_bytes = required;
  e.available_bytes = available;
  return e;
}

// The engagement id goes into text and the state into second. For example, ("e1", "closed")
// displays as "Upload refused: engagement e1 is in state 'closed'; uploads are only accepted while
// the engagement is collecting".
ImagingError ImagingError::upload_refused_state(std::string engagement_id, std::string state) {
  ImagingError e = make(ImagingErrorKind::UploadRefusedState, std::move(engagement_id));
  e.second = std::move(state);
  return e;
}

std::string ImagingError::message() const {
  switch (kind) {
    case ImagingErrorKind::ImageIo:
      return fmt::format("Image I/O error: {}", text);
    case ImagingErrorKind::FileIo:
      return fmt::format("File I/O error: {}", text);
    case ImagingErrorKind::DirectoryNotFound:
      return fmt::format("Directory not found: {}", text);
    case ImagingErrorKind::NotADirectory:
      return fmt::format("Path is not a directory: {}", text);
    case ImagingErrorKind::PathResolve:
      return fmt::format("Failed to resolve path: {}", text);
    case ImagingErrorKind::ZipCreation:
      return fmt::format("Zip creation error: {}", text);
    case ImagingErrorKind::Manifest:
      // A wrapping kind built with make rather than from has no wrapped value, so its raw text is
      // shown instead.
      return manifest ? manifest->message() : text;
    case ImagingErrorKind::ScoringProfile:
      return scoring_profile ? scoring_profile->message() : text;
    case ImagingErrorKind::Xmp:
      return xmp ? xmp->message() : text;
    case ImagingErrorKind::PhotoNotFound:
      return fmt::format("Photo not found: {}", text);
    case ImagingErrorKind::RawDecode:
      return fmt::format("RAW decode failed: {}", text);
    case ImagingErrorKind::OrfNeedsRawExtension:
      // OrfNeedsRawExtension and PipelineCancelled show fixed texts and ignore text entirely.
      return "ORF has no full-size preview and LibRaw could not decode it; put a JPEG of the same "
             "name beside it (shoot RAW+JPEG) or convert it to DNG, then ingest it again";
    case ImagingErrorKind::RawMetadata:
      return fmt::format("RAW metadata extraction failed: {}", text);
    case ImagingErrorKind::OnnxRuntime:
      return fmt::format("ONNX runtime error: {}", text);
    case ImagingErrorKind::OnnxRuntimeUnavailable:
      return fmt::format("ONNX Runtime library unavailable: {}", text);
    case ImagingErrorKind::ModelLoad:
      return fmt::format("Model load failed: {}", text);
    case ImagingErrorKind::CloudFetch:
      return fmt::format("Cloud fetch failed: {}", text);
    case ImagingErrorKind::ModelMissing:
      return fmt::format("Required model file is missing or path not configured: {}", text);
    case ImagingErrorKind::PipelineCancelled:
      return "Pipeline cancelled";
    case ImagingErrorKind::InsufficientDiskSpace:
      return fmt::format("Insufficient disk space on {}: required {} bytes, available {} bytes", text,
                         required_bytes, available_bytes);
    case ImagingErrorKind::Serialization:
      return fmt::format("Serialization failed: {}", text);
    case ImagingErrorKind::UploadRefused:
      return fmt::format("Upload refused: {}", text);
    case ImagingErrorKind::UploadRefusedState:
      return fmt::format(
          "Upload refused: engagement {} is in state '{}'; uploads are only accepted while the engagement is "
          "collecting",
          text, second);
    case ImagingErrorKind::CullInProgress:
      return fmt::format(
          "Cull in progress for engagement {}: manual verdict and bucket changes are locked while the pipeline "
          "is running",
          text);
  }
  // Reached only when kind holds a value that matches no enumerator, such as an integer cast to
  // the enum; the raw text is then returned.
  return text;
}

std::string os_error_text(const std::error_code& ec) {
  // ec.value() is the number in ec's own category; for the generic-category codes made by the
  // whole-file helpers, that number is the errno value.
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace lumivar::imaging
