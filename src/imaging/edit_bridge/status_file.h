// The editor status file: ".lumivar-status.json", which the editor's plugin keeps in the
// engagement's inbox folder, lists the export stems of the photos the photographer rejected in the
// editor. Applying it makes the photos' editor_rejected flags agree with the list (listed photos
// set, other photos with an export stem cleared) and reports the count with "bridge-status-event".
// The file is always the complete list, so applying it twice gives the same result.
//
// Functions keep no state; thread-safe. Log target "imaging::edit_bridge".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/error.h"

namespace lumivar::lib {
class ProgressSink;
}

namespace lumivar::imaging::edit_bridge {

// The status file's exact name.
inline constexpr std::string_view STATUS_FILE_NAME = ".lumivar-status.json";
// The only format version that is applied.
inline constexpr uint32_t STATUS_FILE_VERSION = 1;

// The file's content. Value type.
struct StatusFilePayload {
  uint32_t version = 0;
  std::vector<std::string> rejected_stems;
};

// The payload of "bridge-status-event". Value type.
struct BridgeStatusEvent {
  std::string engagement_id;
  uint64_t rejected_count = 0;
};

// Reads {"version": u32, "rejectedStems": [string, ...]} (further keys ignored) or the array
// [version, rejectedStems]. Errors: the JSON reader's message (malformed text, trailing text, a
// key given twice, a missing key, null, a wrong type, a version that is no u32).
std::expected<StatusFilePayload, std::string> parse_status_file(std::string_view text);

// Applies the status file at `status_file` to the engagement's manifest under `app_data_dir`
// (opened only if it exists) and sends "bridge-status-event" through `events`. A file that does not
// parse, or has another version, is logged at Warn and changes nothing (success, no event); so does
// an engagement without a manifest (silently). One flag update that fails is logged at Warn and
// the others go on. Stems are compared after full Unicode lower-casing.
// Errors: FileIo (unreadable or not UTF-8; nothing changed), Manifest (open or listing failed).
std::expected<void, ImagingError> apply_status_file(const lib::ProgressSink& events,
                                                    std::string_view engagement_id,
                                                    const std::filesystem::path& app_data_dir,
                                                    const std::filesystem::path& status_file);

}  // namespace lumivar::imaging::edit_bridge
