// The outbox export: hands the keepers of one engagement to the external photo editor. Every
// selected photo gets its star rating written into the XMP sidecar beside its staging file; the
// staging file and that sidecar are then placed (hard link, else copy) in the engagement's outbox
// folder under the photo's export name, and the manifest records that the photo went to the
// editor and under which export stem, which is what edited files coming back are matched by.
//
// Functions keep no state; thread-safe for different manifests. Log target "imaging::edit_bridge".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cache/manifest/manifest.h"
#include "imaging/error.h"

namespace lumivar::lib {
class ProgressSink;
}

namespace lumivar::imaging::edit_bridge {

// Longest export stem, in bytes.
inline constexpr size_t MAX_EXPORT_STEM_BYTES = 200;
inline constexpr std::string_view INVALID_EXPORT_STEM = "invalid export stem";

// Photo id -> export stem, as the front end chose them.
using ExportNames = std::map<std::string, std::string, std::less<>>;

// The payload of "bridge-send-progress", one per selected photo. Value type.
struct BridgeSendProgress {
  uint64_t current = 0;  // 1-based position in the selection
  uint64_t total = 0;    // photos selected
  std::string filename;  // the photo's outbox file name
};

// The stem unchanged when it is 1 to 200 bytes of ASCII letters, digits, "-", "_" and ".", neither
// begins nor ends with ".", has no "..", and its part before the first "." is no Windows device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any letter case). Errors: "invalid export stem".
std::expected<std::string, std::string> validate_export_stem(std::string_view stem);

// The photo's file name in the outbox: the stem plus the staging file's extension (letter case
// kept) when it has a non-empty UTF-8 one, the stem alone otherwise, or without a stem the staging
// file's own name (invalid UTF-8 replaced; empty when the path has no file name).
std::string outbox_file_name(const std::filesystem::path& staging_path,
                             const std::optional<std::string>& stem);

// Places `source` at `destination`: nothing when the destination already exists (it is never
// replaced), else a hard link, else (any link failure) a copy; a copy that fails leaves no
// destination behind. Errors: FileIo with the copy's error.
std::expected<void, ImagingError> link_or_copy_file(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

// Exports the engagement's `kept` photos whose status is `select_status` (ingested for a send,
// exported_for_editor for a resend) in capture-time order into `outbox_root`/<engagement id>
// (created, also when nothing is selected), reporting one BridgeSendProgress per photo through
// `progress` before working on it. `outbox_root` has been checked against the configured roots.
//
// Two selected photos never share an outbox name or an outbox sidecar: a name taken by an earlier
// photo of this export (or, for a photo with a stem, the stem stored for another photo of the
// engagement) gets "-2", "-3", ... appended to its stem, and that stem is what is recorded. A failure of one photo is
// logged at Warn and the photo is not counted; a photo counts only once its file is in the outbox.
// Returns the number of photos sent.
// Errors: PathResolve "invalid export stem" (any stem of the map, before anything is written);
// Manifest InvalidEngagementId; FileIo (outbox folder not creatable); Manifest (photos unreadable).
std::expected<uint64_t, ImagingError> export_session_to_outbox(
    const lib::ProgressSink& progress, cache::manifest::Manifest& manifest,
    std::string_view engagement_id, const std::filesystem::path& outbox_root,
    const ExportNames& export_names, cache::manifest::PhotoStatus select_status);

}  // namespace lumivar::imaging::edit_bridge
