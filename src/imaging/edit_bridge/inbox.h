// Inbox reattach: takes one edited image that the editor's plugin wrote into the engagement's
// inbox folder back into the system. The file's stem is matched against the photos' export stems
// (with a tie-break by camera serial, then capture time), the file is copied into the app data
// folder's "edited" folder under the photo's id, the manifest records the copy (edited_jpeg_path,
// status edited), and an edited thumbnail and preview are rendered. A file whose content is already
// in place is not copied again; a manifest that does not show it yet (an earlier call stopped
// halfway: status still exported_for_editor, or edited variants missing or still those of an
// earlier edit) is repaired. The inbox file itself is only read.
//
// Functions keep no state; thread-safe. Log target "imaging::edit_bridge".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/manifest/manifest.h"
#include "imaging/error.h"

namespace lumivar::lib {
class ProgressSink;
}

namespace lumivar::imaging::edit_bridge {

// The payload of "bridge-inbox-event". Value type.
struct BridgeInboxEvent {
  std::string engagement_id;
  std::string filename;                 // the inbox file's final component
  std::string kind;                     // "processing", "reattached" or "unmatched"
  std::optional<std::string> photo_id;  // none for "unmatched"
};

// Where render_variants writes the edited thumbnail and preview. Value type.
struct VariantFolders {
  std::filesystem::path thumbnails;
  std::filesystem::path previews;
};

// Takes `inbox_file` back for the engagement (see the file comment); the manifest lies under
// `app_data_dir`, the copy goes to `edited_dir`/<photo id>.jpg, written to a temporary sibling and
// renamed over any earlier edit. Events go through `events` ("processing" before the work on a
// matched photo, "reattached" after it, "unmatched" when no photo qualifies; none when skipped).
// Succeeds without doing anything when the engagement has no manifest or the file has no usable
// stem. A failure of the edited variants is logged and does not fail the call.
// Errors: Manifest (open, query, path or status update; InvalidStoredValue with the column "id"
// when the matched photo's id is not a content digest, before anything is copied or sent), FileIo
// (hashing or copying the file).
std::expected<void, ImagingError> reattach_inbox_jpeg(const lib::ProgressSink& events,
                                                      std::string_view engagement_id,
                                                      const std::filesystem::path& app_data_dir,
                                                      const std::filesystem::path& edited_dir,
                                                      const VariantFolders& variants,
                                                      const std::filesystem::path& inbox_file);

// Renders the edited thumbnail and preview of `edited_copy` and stores their paths for the photo.
// Errors: FileIo (hashing), the errors of render_variants, Manifest.
std::expected<void, ImagingError> apply_edited_variants(cache::manifest::Manifest& manifest,
                                                        std::string_view photo_id,
                                                        const std::filesystem::path& edited_copy,
                                                        const VariantFolders& variants);

// The candidate an edited file belongs to: the first (in the given order) whose camera serial
// equals `serial` byte for byte; otherwise the earliest capture_time text, the first in the given
// order among equals. None only for an empty list.
std::optional<cache::manifest::PhotoRow> pick_export_stem_match(
    const std::vector<cache::manifest::PhotoRow>& candidates,
    const std::optional<std::string>& serial);

}  // namespace lumivar::imaging::edit_bridge
