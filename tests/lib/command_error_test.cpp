/*
 * Tests how errors from the imaging, manifest, calendar, upload and cleanup layers become a
 * CommandError with a wire code and message, and how that error serialises to JSON. Each converter
 * maps a source error kind to one code, mostly keeping the source message. Some kinds add extra
 * fields, such as byte counts or paths. The home folder in a message is replaced with a
 * placeholder both when the error is built and when it is serialised.
 */
#include "lib/command_error.h"

#include <gtest/gtest.h>

#include "cache/manifest/error.h"
#include "imaging/error.h"
#include "imaging/finalize/error.h"
#include "imaging/publish/error.h"
#include "integrations/google_calendar/error.h"
#include "lib/command_error_json.h"
#include "support/test_environment.h"

namespace lumivar::lib {
namespace {

using cache::manifest::ManifestError;
using imaging::ImagingError;
using imaging::ImagingErrorKind;
namespace gc = integrations::google_calendar;

// A plain error emits only code and message. Optional fields the error does not set are left out
// of the JSON.
TEST(CommandError, BuiltErrorSerialisesToCodeAndMessageOnly) {
  const CommandError error = command_error_from_static(CommandErrorCode::PathNotAllowed, "Path must be absolute");
  // The code is written as its snake_case wire text, not as the enumerator name.
  EXPECT_EQ(error.to_json_text(), R"({"code":"path_not_allowed","message":"Path must be absolute"})");
}

TEST(CommandError, WireTextsFollowTheDeclarationOrder) {
  EXPECT_EQ(command_error_code_wire(CommandErrorCode::ManifestCorrupt), "manifest_corrupt");
  EXPECT_EQ(command_error_code_wire(CommandErrorCode::CalendarReauthorizeRequired), "calendar_reauthorize_required");
  EXPECT_EQ(command_error_code_wire(CommandErrorCode::Internal), "internal");
  // The name form is the enumerator spelling, kept apart from the wire text.
  EXPECT_EQ(command_error_code_name(CommandErrorCode::RuntimeComponentMissing), "RuntimeComponentMissing");
  // Casting each index below the count to the enum assumes the codes run from zero without gaps.
  // Each one must round-trip through its wire text.
  for (size_t i = 0; i < COMMAND_ERROR_CODE_COUNT; ++i) {
    const auto code = static_cast<CommandErrorCode>(i);
    EXPECT_EQ(command_error_code_from_wire(command_error_code_wire(code)), code);
  }
}

TEST(CommandError, InsufficientDiskSpaceCarriesBothByteCounts) {
  const CommandError error =
      command_error_from_imaging_error(ImagingError::insufficient_disk_space("/mnt/card", 5000, 1000));
  // The message embeds both counts, and the JSON repeats them after it as requiredBytes 5000 and
  // availableBytes 1000.
  EXPECT_EQ(error.to_json_text(),
            R"({"code":"insufficient_disk_space","message":"Insufficient disk space on /mnt/card: required 5000 )"
            R"(bytes, available 1000 bytes","requiredBytes":5000,"availableBytes":1000})");
}

TEST(CommandError, OnnxRuntimeUnavailableDropsTheDetail) {
  const CommandError error =
      command_error_from_imaging_error(ImagingError::make(ImagingErrorKind::OnnxRuntimeUnavailable, "dlopen: nope"));
  // The dlopen detail is dropped. The message is fixed text, and the code reports a missing
  // runtime component.
  EXPECT_EQ(error.code, CommandErrorCode::RuntimeComponentMissing);
  EXPECT_EQ(error.message, "ONNX Runtime library unavailable");
}

TEST(CommandError, ImagingTableWithWrappedManifestError) {
  struct Case {
    ImagingError error;
    CommandErrorCode code;
  };
  // Each case pairs a source error with the code it must map to. The last two wrap manifest errors
  // and must map as the manifest converter would.
  const Case cases[] = {
      {ImagingError::make(ImagingErrorKind::RawMetadata, "x"), CommandErrorCode::ImageDecodeFailed},
      {ImagingError::make(ImagingErrorKind::ZipCreation, "x"), CommandErrorCode::FileSystem},
      {ImagingError::make(ImagingErrorKind::OrfNeedsRawExtension), CommandErrorCode::RawExtensionRequired},
      {ImagingError::make(ImagingErrorKind::ModelMissing, "x"), CommandErrorCode::ModelUnavailable},
      {ImagingError::make(ImagingErrorKind::CloudFetch, "x"), CommandErrorCode::NetworkUnavailable},
      {ImagingError::make(ImagingErrorKind::PipelineCancelled), CommandErrorCode::Cancelled},
      {ImagingError::make(ImagingErrorKind::Serialization, "x"), CommandErrorCode::Internal},
      {ImagingError::upload_refused_state("e1", "finalized"), CommandErrorCode::EngagementLocked},
      {ImagingError::make(ImagingErrorKind::CullInProgress, "e1"), CommandErrorCode::CullInProgress},
      {ImagingError::from(ManifestError::corrupt("/a", "/b")), CommandErrorCode::ManifestCorrupt},
      {ImagingError::from(ManifestError::photo_not_found("p1")), CommandErrorCode::PhotoNotFound},
  };
  for (const auto& c : cases) {
    const CommandError error = command_error_from_imaging_error(c.error);
    EXPECT_EQ(error.code, c.code) << c.error.message();
    // The loop also requires the message to pass through unchanged.
    EXPECT_EQ(error.message, c.error.message());
    // Only the disk-space kind carries byte counts.
    EXPECT_FALSE(error.required_bytes.has_value());
  }
}

TEST(CommandError, ManifestTableDistinguishesQuarantineFromInUse) {
  // The corrupt form with two paths maps to ManifestCorrupt, while corrupt_in_use maps to
  // ManifestUnavailable.
  EXPECT_EQ(command_error_from_manifest_error(ManifestError::corrupt("/m", "/q")).code, CommandErrorCode::ManifestCorrupt);
  EXPECT_EQ(command_error_from_manifest_error(ManifestError::corrupt_in_use("/m")).code,
            CommandErrorCode::ManifestUnavailable);
  const CommandError app_data = command_error_from_manifest_error(ManifestError::app_data_dir_unavailable("no HOME"));
  EXPECT_EQ(app_data.code, CommandErrorCode::FileSystem);
  // This kind puts a fixed label in front of its detail instead of passing the detail alone.
  EXPECT_EQ(app_data.message, "app data directory unavailable: no HOME");
  // A missing session is reported as a missing engagement.
  EXPECT_EQ(command_error_from_manifest_error(ManifestError::session_missing("e1")).code,
            CommandErrorCode::EngagementNotFound);
  EXPECT_EQ(command_error_from_manifest_error(ManifestError::reset_state_forbidden("e1", "finalized")).code,
            CommandErrorCode::ResetForbidden);
}

TEST(CommandError, CalendarTableKeepsUnauthorizedInternal) {
  using K = gc::GoogleCalendarErrorKind;
  const CommandError unauthorized = command_error_from_calendar_error(gc::GoogleCalendarError::make(K::Unauthorized));
  // A 401 stays Internal instead of asking for reauthorization. Only an invalid grant maps to
  // CalendarReauthorizeRequired.
  EXPECT_EQ(unauthorized.code, CommandErrorCode::Internal);
  EXPECT_EQ(unauthorized.message, "Google API returned 401 Unauthorized");
  EXPECT_EQ(command_error_from_calendar_error(gc::GoogleCalendarError::make(K::InvalidGrant)).code,
            CommandErrorCode::CalendarReauthorizeRequired);
  // Dismissing the consent prompt counts as a cancellation.
  EXPECT_EQ(command_error_from_calendar_error(gc::GoogleCalendarError::make(K::ConsentDismissed)).code,
            CommandErrorCode::Cancelled);
  const CommandError transport =
      command_error_from_calendar_error(gc::GoogleCalendarError::make(K::Transport, "connect error"));
  EXPECT_EQ(transport.code, CommandErrorCode::NetworkUnavailable);
  // A transport error keeps its detail as the whole message.
  EXPECT_EQ(transport.message, "connect error");
}

TEST(CommandError, UploadTable) {
  using imaging::publish::UploadError;
  const CommandError other = command_error_from_upload_error(UploadError::other("bucket said no"));
  // An "other" upload error is a refusal whose message is the detail alone.
  EXPECT_EQ(other.code, CommandErrorCode::UploadRefused);
  EXPECT_EQ(other.message, "bucket said no");
  const CommandError closed = command_error_from_upload_error(UploadError::semaphore_closed());
  EXPECT_EQ(closed.code, CommandErrorCode::Internal);
  // The closed-semaphore message puts a fixed label before the inner text.
  EXPECT_EQ(closed.message, "upload semaphore closed: semaphore closed");
  const CommandError io =
      command_error_from_upload_error(UploadError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(io.code, CommandErrorCode::FileSystem);
  // An I/O error code becomes a FileSystem error whose message holds the system text and the
  // numeric code in parentheses.
  EXPECT_EQ(io.message, "File I/O error: No such file or directory (os error 2)");
  const CommandError exhausted = command_error_from_upload_error(UploadError::exhausted(3, "timeout"));
  EXPECT_EQ(exhausted.code, CommandErrorCode::NetworkUnavailable);
  // Exhausted retries map to NetworkUnavailable, and the message names the attempt count and the
  // last detail.
  EXPECT_EQ(exhausted.message, "upload failed after 3 attempts: timeout");
  // A rejection keeps its HTTP status number in the message.
  EXPECT_EQ(command_error_from_upload_error(UploadError::rejected(403)).message, "upload rejected with HTTP 403");
}

TEST(CommandError, CleanupRefusalListsPathsInOrder) {
  using imaging::finalize::CleanupPreflightError;
  const CommandError error = command_error_from_cleanup_error(
      CleanupPreflightError::source_unmounted({"/media/card/a.cr3", "/media/card/b \"q\".cr3"}));
  // The message lists the paths as a quoted, escaped array, and the JSON adds them again as a
  // paths array in the given order. Inside the message the inner quote is escaped twice, once for
  // the list and once for JSON.
  EXPECT_EQ(error.to_json_text(),
            R"({"code":"source_unmounted","message":"cannot trash originals: source volume(s) unmounted: )"
            R"([\"/media/card/a.cr3\", \"/media/card/b \\\"q\\\".cr3\"]","paths":["/media/card/a.cr3",)"
            R"("/media/card/b \"q\".cr3"]})");
  const CommandError wrapped = command_error_from_cleanup_error(
      CleanupPreflightError::from(ManifestError::photo_not_found("p9")));
  // A wrapped manifest error maps as the manifest converter would and carries no paths.
  EXPECT_EQ(wrapped.code, CommandErrorCode::PhotoNotFound);
  EXPECT_EQ(wrapped.message, "Photo not found: p9");
  EXPECT_FALSE(wrapped.paths.has_value());
}

TEST(CommandError, HomeFolderIsRedactedWhenBuiltAndWhenSerialised) {
  // Any copy of test_home inside a message becomes <HOME>.
  const std::string home = lumivar::testing::test_home().string();
  const CommandError built =
      command_error_with_message(CommandErrorCode::FileSystem, "open " + home + "/Pictures/a.jpg failed");
  EXPECT_EQ(built.message, "open <HOME>/Pictures/a.jpg failed");

  // An error filled in field by field skips the builder's redaction, so to_json_text must redact
  // again on output.
  CommandError direct;
  direct.code = CommandErrorCode::Internal;
  direct.message = "cannot read " + home + "/x";
  EXPECT_EQ(direct.to_json_text(), R"({"code":"internal","message":"cannot read <HOME>/x"})");

  const CommandError wrapped = command_error_from_imaging_error(
      ImagingError::make(ImagingErrorKind::DirectoryNotFound, home + "/missing"));
  // The converted message keeps its Directory not found prefix and has the home folder replaced.
  EXPECT_EQ(wrapped.message, "Directory not found: <HOME>/missing");
}

}  // namespace
}  // namespace lumivar::lib
