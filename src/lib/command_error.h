// CommandError: the one error value in which every named command fails towards the front end.
// It carries a machine-readable code out of a closed list of 28, a human message that never
// spells the user's profile folder (it is redacted when built and again when serialised), and
// three optional details. Each module keeps its own error type with fixed messages; the
// conversions below turn each of them into a CommandError by a fixed table, with the module
// error's display text as message. The JSON form lives in "lib/command_error_json.h".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumivar::cache::manifest {
struct ManifestError;
}
namespace lumivar::imaging {
struct ImagingError;
}
namespace lumivar::imaging::edit_bridge {
struct XmpSidecarError;
}
namespace lumivar::imaging::culling::scoring_profile {
struct ScoringProfileError;
}
namespace lumivar::imaging::finalize {
enum class LifecycleError : uint8_t;
struct CleanupPreflightError;
}
namespace lumivar::imaging::publish {
struct UploadError;
}
namespace lumivar::integrations::google_calendar {
struct GoogleCalendarError;
}

namespace lumivar::lib {

// Declaration order is the numbering of the conversion tables; the wire text is what the front
// end sees.
enum class CommandErrorCode : uint8_t {
  ManifestCorrupt = 0,
  ManifestUnavailable = 1,
  EngagementNotFound = 2,
  PhotoNotFound = 3,
  InvalidTransition = 4,
  ResetForbidden = 5,
  EngagementLocked = 6,
  CullInProgress = 7,
  SourceUnmounted = 8,
  TrashNotRecoverable = 9,
  InsufficientDiskSpace = 10,
  FileSystem = 11,
  ImageDecodeFailed = 12,
  RawExtensionRequired = 13,
  XmpFailed = 14,
  ScoringProfileInvalid = 15,
  ModelUnavailable = 16,
  RuntimeComponentMissing = 17,
  UploadRefused = 18,
  PathNotAllowed = 19,
  EditorLaunchFailed = 20,
  CalendarNotConnected = 21,
  CalendarReauthorizeRequired = 22,
  CalendarAccountMismatch = 23,
  CalendarScopeNotGranted = 24,
  NetworkUnavailable = 25,
  Cancelled = 26,
  Internal = 27,
};

inline constexpr size_t COMMAND_ERROR_CODE_COUNT = 28;

// The wire text, such as "manifest_unavailable" (serialize_command_error_code).
std::string_view command_error_code_wire(CommandErrorCode code);
// The member name, such as "ManifestUnavailable", for debug output.
std::string_view command_error_code_name(CommandErrorCode code);
// The code of a wire text; nothing for any other text.
std::optional<CommandErrorCode> command_error_code_from_wire(std::string_view wire);

// Value type; intentionally copyable. Built through the builders below, `message` is already
// redacted; one assigned directly is redacted when serialised.
struct CommandError {
  CommandErrorCode code = CommandErrorCode::Internal;
  std::string message;
  // The originals named by the two cleanup refusals (source_unmounted, trash_not_recoverable);
  // redacted like the message.
  std::optional<std::vector<std::string>> paths;
  // Set for insufficient_disk_space.
  std::optional<uint64_t> required_bytes;
  std::optional<uint64_t> available_bytes;

  // The JSON form as compact text: {"code":..,"message":..} plus "paths", "requiredBytes" and
  // "availableBytes" when present. The message is redacted while it is written.
  std::string to_json_text() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// Builders: each redacts the message it stores against the profile folder looked up at the
// call; the optional fields stay absent.
CommandError command_error_with_message(CommandErrorCode code, std::string message);
CommandError command_error_from_static(CommandErrorCode code, std::string_view message);
// Replaces the message of `error` with the redacted `message`; keeps code, paths and byte counts.
CommandError command_error_redact_message(CommandError error, std::string message);

// Conversions of the module errors.
CommandError command_error_from_manifest_error(const cache::manifest::ManifestError& error);
CommandError command_error_from_imaging_error(const imaging::ImagingError& error);
CommandError command_error_from_xmp_error(const imaging::edit_bridge::XmpSidecarError& error);
CommandError command_error_from_profile_error(
    const imaging::culling::scoring_profile::ScoringProfileError& error);
CommandError command_error_from_calendar_error(
    const integrations::google_calendar::GoogleCalendarError& error);
CommandError command_error_from_upload_error(const imaging::publish::UploadError& error);
CommandError command_error_from_cleanup_error(const imaging::finalize::CleanupPreflightError& error);
CommandError command_error_from_lifecycle_error(imaging::finalize::LifecycleError error);
// Always file_system with the error's display text; for file-system probes.
CommandError file_system_error_from_io(const std::error_code& error);
CommandError file_system_error_from_imaging(const imaging::ImagingError& error);

// The conversion of each module error, by overload, for generic code such as
// with_session_manifest; a CommandError passes through.
inline CommandError to_command_error(CommandError error) { return error; }
CommandError to_command_error(const cache::manifest::ManifestError& error);
CommandError to_command_error(const imaging::ImagingError& error);
CommandError to_command_error(const imaging::edit_bridge::XmpSidecarError& error);
CommandError to_command_error(const imaging::culling::scoring_profile::ScoringProfileError& error);
CommandError to_command_error(const integrations::google_calendar::GoogleCalendarError& error);
CommandError to_command_error(const imaging::publish::UploadError& error);
CommandError to_command_error(const imaging::finalize::CleanupPreflightError& error);
CommandError to_command_error(imaging::finalize::LifecycleError error);

// The code each table gives, for callers that record a code without building an error (the
// `code` of an ingest failure, the `errorCode` of a publish progress event).
CommandErrorCode command_error_code_of(const cache::manifest::ManifestError& error);
CommandErrorCode command_error_code_of(const imaging::ImagingError& error);

// The display form used inside log lines and stored reasons: the code's member name, ": ", then
// the message ("ManifestUnavailable: SQLite error: ...").
std::string command_error_display(const CommandError& error);

// The stored message, redacted against the profile folder looked up now
// (serialize_redacted_message).
std::string serialize_redacted_message(std::string_view message);

}  // namespace lumivar::lib
