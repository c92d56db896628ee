/*
 * Maps each error type the command layer meets onto one CommandError, a code from a fixed list
 * plus a message, and writes it as the JSON object the front end receives. Messages are redacted
 * on construction, and serialisation redacts the message and paths once more. Two index tables
 * give codes for enum kinds that map one-to-one by position. Switches handle kinds that share a
 * code or need extra fields. A wrapped manifest or imaging error lends its code while the outer
 * error keeps its own message. One table holds the wire and display names of each code.
 */
#include "lib/command_error.h"

#include <array>

#include "cache/manifest/error.h"
#include "error_redaction/error_redaction.h"
#include "imaging/culling/scoring_profile/error.h"
#include "imaging/edit_bridge/error.h"
#include "imaging/error.h"
#include "imaging/finalize/error.h"
#include "imaging/publish/error.h"
#include "integrations/google_calendar/error.h"
#include "json/strict_json.h"
#include "lib/command_error_json.h"

namespace lumivar::lib {
namespace {

using cache::manifest::ManifestError;
using cache::manifest::ManifestErrorKind;
using imaging::ImagingError;
using imaging::ImagingErrorKind;
using C = CommandErrorCode;

struct CodeTexts {
  std::string_view wire;
  std::string_view name;
};

// Row i belongs to the CommandErrorCode whose value is i, so the rows must stay in the enum's
// order; the size is tied to COMMAND_ERROR_CODE_COUNT.
constexpr std::array<CodeTexts, COMMAND_ERROR_CODE_COUNT> CODE_TEXTS = {{
    {"manifest_corrupt", "ManifestCorrupt"},
    {"manifest_unavailable", "ManifestUnavailable"},
    {"engagement_not_found", "EngagementNotFound"},
    {"photo_not_found", "PhotoNotFound"},
    {"invalid_transition", "InvalidTransition"},
    {"reset_forbidden", "ResetForbidden"},
    {"engagement_locked", "EngagementLocked"},
    {"cull_in_progress", "CullInProgress"},
    {"source_unmounted", "SourceUnmounted"},
    {"trash_not_recoverable", "TrashNotRecoverable"},
    {"insufficient_disk_space", "InsufficientDiskSpace"},
    {"file_system", "FileSystem"},
    {"image_decode_failed", "ImageDecodeFailed"},
    {"raw_extension_required", "RawExtensionRequired"},
    {"xmp_failed", "XmpFailed"},
    {"scoring_profile_invalid", "ScoringProfileInvalid"},
    {"model_unavailable", "ModelUnavailable"},
    {"runtime_component_missing", "RuntimeComponentMissing"},
    {"upload_refused", "UploadRefused"},
    {"path_not_allowed", "PathNotAllowed"},
    {"editor_launch_failed", "EditorLaunchFailed"},
    {"calendar_not_connected", "CalendarNotConnected"},
    {"calendar_reauthorize_required", "CalendarReauthorizeRequired"},
    {"calendar_account_mismatch", "CalendarAccountMismatch"},
    {"calendar_scope_not_granted", "CalendarScopeNotGranted"},
    {"network_unavailable", "NetworkUnavailable"},
    {"cancelled", "Cancelled"},
    {"internal", "Internal"},
}};

// Indexed by ManifestErrorKind.
constexpr std::array<CommandErrorCode, 13> MANIFEST_CODES = {
    C::ManifestUnavailable,  // Sqlite
    C::ManifestUnavailable,  // Io
    C::ManifestCorrupt,      // Corrupt
    C::ManifestUnavailable,  // CorruptInUse
    C::ManifestUnavailable,  // Migration
    C::ManifestUnavailable,  // InvalidStoredValue
    C::PhotoNotFound,        // PhotoNotFound
    C::EngagementNotFound,   // EngagementStateMissing
    C::ResetForbidden,       // ResetStateForbidden
    C::ManifestUnavailable,  // Serialization
    C::EngagementNotFound,   // InvalidEngagementId
    C::FileSystem,           // AppDataDirUnavailable
    C::EngagementNotFound,   // SessionMissing
};

// Indexed by GoogleCalendarErrorKind.
constexpr std::array<CommandErrorCode, 15> CALENDAR_CODES = {
    C::CalendarNotConnected,         // NotConnected
    C::NetworkUnavailable,           // OAuthTimeout
    C::Internal,                     // StateMismatch
    C::Cancelled,                    // ConsentDismissed
    C::Internal,                     // Unauthorized
    C::CalendarReauthorizeRequired,  // InsufficientScope
    C::Internal,                     // NotFound
    C::Internal,                     // Conflict
    C::CalendarReauthorizeRequired,  // InvalidGrant
    C::CalendarAccountMismatch,      // AccountMismatch
    C::CalendarScopeNotGranted,      // ScopeNotGranted
    C::CalendarReauthorizeRequired,  // CredentialUnreadable
    C::NetworkUnavailable,           // Transport
    C::Internal,                     // Other
    C::Internal,                     // Message
};

// Fixed text that replaces the imaging error's own message for OnnxRuntimeUnavailable.
constexpr std::string_view ONNX_RUNTIME_UNAVAILABLE_TEXT = "ONNX Runtime library unavailable";

// Messages and paths are passed here with the current profile folder as the home folder to redact.
std::string redact(std::string text) {
  return error_redaction::redact_home_paths(std::move(text), error_redaction::current_profile_folder());
}

}  // namespace

std::string_view command_error_code_wire(CommandErrorCode code) {
  // .at throws std::out_of_range for a value outside the table instead of reading past it.
  return CODE_TEXTS.at(static_cast<size_t>(code)).wire;
}

std::string_view command_error_code_name(CommandErrorCode code) {
  return CODE_TEXTS.at(static_cast<size_t>(code)).name;
}

// Linear search in which the index of the first row whose wire text matches is the code, e.g.
// "photo_not_found" gives the code whose value is 3; unknown text yields nullopt.
std::optional<CommandErrorCode> command_error_code_from_wire(std::string_view wire) {
  for (size_t i = 0; i < CODE_TEXTS.size(); ++i) {
    if (CODE_TEXTS[i].wire == wire) return static_cast<CommandErrorCode>(i);
  }
  return std::nullopt;
}

// Uses the PascalCase name, not the wire text: a PhotoNotFound error with message "gone" reads
// "PhotoNotFound: gone". No redaction happens here.
std::string command_error_display(const CommandError& error) {
  std::string text(command_error_code_name(error.code));
  text += ": ";
  text += error.message;
  return text;
}

// Redaction happens once here, on construction; a CommandError built field by field skips it.
CommandError command_error_with_message(CommandErrorCode code, std::string message) {
  CommandError error;
  error.code = code;
  error.message = redact(std::move(message));
  return error;
}

CommandError command_error_from_static(CommandErrorCode code, std::string_view message) {
  return command_error_with_message(code, std::string(message));
}

// Keeps the code and extra fields of `error` but replaces its message with the redacted `message`,
// for an outer error that wraps an inner one.
CommandError command_error_redact_message(CommandError error, std::string message) {
  error.message = redact(std::move(message));
  return error;
}

std::string serialize_redacted_message(std::string_view message) { return redact(std::string(message)); }

// Keys go out in insertion order: code, message, then paths, requiredBytes and availableBytes only
// when present. The message and each path are redacted again here, which also covers fields set
// directly.
json::OrderedJson serialize_command_error(const CommandError& error) {
  json::OrderedJson out = json::OrderedJson::object();
  out["code"] = std::string(command_error_code_wire(error.code));
  out["message"] = serialize_redacted_message(error.message);
  if (error.paths) {
    json::OrderedJson paths = json::OrderedJson::array();
    for (const std::string& path : *error.paths) paths.push_back(serialize_redacted_message(path));
    out["paths"] = std::move(paths);
  }
  if (error.required_bytes) out["requiredBytes"] = *error.required_bytes;
  if (error.available_bytes) out["availableBytes"] = *error.available_bytes;
  return out;
}

std::string CommandError::to_json_text() const { return json::dump_compact(serialize_command_error(*this)); }

// Position lookup in MANIFEST_CODES; a kind value of 13 or more throws std::out_of_range from .at.
CommandErrorCode command_error_code_of(const ManifestError& error) {
  return MANIFEST_CODES.at(static_cast<size_t>(error.kind));
}

// Several kinds share a code, e.g. ImageIo, RawDecode and RawMetadata all become
// ImageDecodeFailed.
CommandErrorCode command_error_code_of(const ImagingError& error) {
  switch (error.kind) {
    case ImagingErrorKind::ImageIo:
    case ImagingErrorKind::RawDecode:
    case ImagingErrorKind::RawMetadata:
      return C::ImageDecodeFailed;
    case ImagingErrorKind::FileIo:
    case ImagingErrorKind::DirectoryNotFound:
    case ImagingErrorKind::NotADirectory:
    case ImagingErrorKind::PathResolve:
    case ImagingErrorKind::ZipCreation:
      return C::FileSystem;
    case ImagingErrorKind::Manifest:
      // A Manifest kind takes the wrapped error's code; with nothing wrapped it falls back to
      // ManifestUnavailable.
      return error.manifest ? command_error_code_of(*error.manifest) : C::ManifestUnavailable;
    case ImagingErrorKind::ScoringProfile:
      return C::ScoringProfileInvalid;
    case ImagingErrorKind::Xmp:
      return C::XmpFailed;
    case ImagingErrorKind::PhotoNotFound:
      return C::PhotoNotFound;
    case ImagingErrorKind::OrfNeedsRawExtension:
      return C::RawExtensionRequired;
    case ImagingErrorKind::OnnxRuntime:
    case ImagingErrorKind::ModelLoad:
    case ImagingErrorKind::ModelMissing:
      return C::ModelUnavailable;
    case ImagingErrorKind::OnnxRuntimeUnavailable:
      return C::RuntimeComponentMissing;
    case ImagingErrorKind::CloudFetch:
      return C::NetworkUnavailable;
    case ImagingErrorKind::PipelineCancelled:
      return C::Cancelled;
    case ImagingErrorKind::InsufficientDiskSpace:
      return C::InsufficientDiskSpace;
    case ImagingErrorKind::Serialization:
      return C::Internal;
    case ImagingErrorKind::UploadRefused:
      return C::UploadRefused;
    case ImagingErrorKind::UploadRefusedState:
      return C::EngagementLocked;
    case ImagingErrorKind::CullInProgress:
      return C::CullInProgress;
  }
  // Reached only for a kind value outside the listed cases.
  return C::Internal;
}

CommandError command_error_from_manifest_error(const ManifestError& error) {
  return command_error_with_message(command_error_code_of(error), error.message());
}

// Three kinds need more than a code: a wrapped manifest error, a fixed message, or byte counts.
// Everything else, including Manifest with nothing wrapped, takes the generic path at the end.
CommandError command_error_from_imaging_error(const ImagingError& error) {
  switch (error.kind) {
    case ImagingErrorKind::Manifest:
      // The code comes from the wrapped error; the message is the outer text.
      if (error.manifest) {
        return command_error_redact_message(command_error_from_manifest_error(*error.manifest),
                                            error.message());
      }
      break;
    case ImagingErrorKind::OnnxRuntimeUnavailable:
      // The error's own message is dropped in favour of the fixed text.
      return command_error_from_static(C::RuntimeComponentMissing, ONNX_RUNTIME_UNAVAILABLE_TEXT);
    case ImagingErrorKind::InsufficientDiskSpace: {
      CommandError out = command_error_with_message(C::InsufficientDiskSpace, error.message());
      // The byte counts are copied as the error holds them and appear in JSON as requiredBytes and
      // availableBytes.
      out.required_bytes = error.required_bytes;
      out.available_bytes = error.available_bytes;
      return out;
    }
    default:
      break;
  }
  return command_error_with_message(command_error_code_of(error), error.message());
}

CommandError command_error_from_xmp_error(const imaging::edit_bridge::XmpSidecarError& error) {
  return command_error_with_message(C::XmpFailed, error.message());
}

CommandError command_error_from_profile_error(
    const imaging::culling::scoring_profile::ScoringProfileError& error) {
  return command_error_with_message(C::ScoringProfileInvalid, error.message());
}

CommandError command_error_from_calendar_error(
    const integrations::google_calendar::GoogleCalendarError& error) {
  // Position lookup in CALENDAR_CODES: InvalidGrant and CredentialUnreadable both become
  // CalendarReauthorizeRequired. A kind beyond the 15 rows throws from .at.
  return command_error_with_message(CALENDAR_CODES.at(static_cast<size_t>(error.kind)), error.message());
}

CommandError command_error_from_upload_error(const imaging::publish::UploadError& error) {
  using imaging::publish::UploadErrorKind;
  switch (error.kind) {
    case UploadErrorKind::Other:
    case UploadErrorKind::ContentMd5Mismatch:
    case UploadErrorKind::Rejected:
      return command_error_with_message(C::UploadRefused, error.message());
    case UploadErrorKind::Cancelled:
      return command_error_with_message(C::Cancelled, error.message());
    case UploadErrorKind::SemaphoreClosed:
      return command_error_with_message(C::Internal, error.message());
    case UploadErrorKind::Io:
      // The failure is rebuilt from error.io, so the code and message come from
      // ImagingError::file_io through the imaging conversion, not from this error's message.
      return command_error_from_imaging_error(ImagingError::file_io(error.io));
    case UploadErrorKind::Exhausted:
      return command_error_with_message(C::NetworkUnavailable, error.message());
  }
  // Reached only for a kind value outside the cases above.
  return command_error_with_message(C::Internal, error.message());
}

namespace {

// The paths of a cleanup refusal, redacted like its message (which lists them too).
std::vector<std::string> redacted_paths(const std::vector<std::string>& paths) {
  // Redacts each path on its own and keeps their order.
  std::vector<std::string> out;
  for (const std::string& path : paths) out.push_back(redact(path));
  return out;
}

}  // namespace

// Only SourceUnmounted and TrashNotRecoverable carry paths. For Manifest and Imaging, the wrapped
// error supplies the code and extra fields when present; otherwise out keeps the CommandError
// defaults. Any case that reaches the end has its message replaced by the outer redacted message.
CommandError command_error_from_cleanup_error(const imaging::finalize::CleanupPreflightError& error) {
  using imaging::finalize::CleanupPreflightErrorKind;
  CommandError out;
  switch (error.kind) {
    case CleanupPreflightErrorKind::SourceUnmounted:
      out = command_error_with_message(C::SourceUnmounted, error.message());
      out.paths = redacted_paths(error.paths);
      return out;
    case CleanupPreflightErrorKind::TrashNotRecoverable:
      out = command_error_with_message(C::TrashNotRecoverable, error.message());
      out.paths = redacted_paths(error.paths);
      return out;
    case CleanupPreflightErrorKind::Manifest:
      if (error.manifest) out = command_error_from_manifest_error(*error.manifest);
      break;
    case CleanupPreflightErrorKind::Imaging:
      if (error.imaging) out = command_error_from_imaging_error(*error.imaging);
      break;
  }
  return command_error_redact_message(std::move(out), error.message());
}

CommandError command_error_from_lifecycle_error(imaging::finalize::LifecycleError error) {
  using imaging::finalize::LifecycleError;
  // ManifestUnavailable remains only for ManifestError and for a value outside the listed
  // enumerators.
  CommandErrorCode code = C::ManifestUnavailable;
  switch (error) {
    case LifecycleError::InvalidTransition:
      code = C::InvalidTransition;
      break;
    case LifecycleError::UnknownEngagement:
      code = C::EngagementNotFound;
      break;
    case LifecycleError::ResetForbidden:
      code = C::ResetForbidden;
      break;
    case LifecycleError::ManifestError:
      code = C::ManifestUnavailable;
      break;
  }
  // The message is lifecycle_error_text's wording for the enumerator, passed through the same
  // redaction.
  return command_error_from_static(code, imaging::finalize::lifecycle_error_text(error));
}

CommandError file_system_error_from_io(const std::error_code& error) {
  // Takes the text field of the file_io wording directly, always with code FileSystem.
  return command_error_with_message(C::FileSystem, imaging::ImagingError::file_io(error).text);
}

// Forces FileSystem whatever the imaging kind, unlike command_error_from_imaging_error.
CommandError file_system_error_from_imaging(const imaging::ImagingError& error) {
  return command_error_with_message(C::FileSystem, error.message());
}

// Each overload forwards to its command_error_from_* function, so callers convert through one name
// without naming the error type.
CommandError to_command_error(const ManifestError& error) { return command_error_from_manifest_error(error); }
CommandError to_command_error(const ImagingError& error) { return command_error_from_imaging_error(error); }
CommandError to_command_error(const imaging::edit_bridge::XmpSidecarError& error) {
  return command_error_from_xmp_error(error);
}
CommandError to_command_error(const imaging::culling::scoring_profile::ScoringProfileError& error) {
  return command_error_from_profile_error(error);
}
CommandError to_command_error(const integrations::google_calendar::GoogleCalendarError& error) {
  return command_error_from_calendar_error(error);
}
CommandError to_command_error(const imaging::publish::UploadError& error) {
  return command_error_from_upload_error(error);
}
CommandError to_command_error(const imaging::finalize::CleanupPreflightError& error) {
  return command_error_from_cleanup_error(error);
}
CommandError to_command_error(imaging::finalize::LifecycleError error) {
  return command_error_from_lifecycle_error(error);
}

}  // namespace lumivar::lib
