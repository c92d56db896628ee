/*
 * Decodes the editor status file's JSON and makes the manifest's editor_rejected flags agree with
 * it. parse_status_file runs the strict parser and then decode_payload, which accepts either an
 * object or a two-element array and narrows the version to u32. apply_status_file reads the whole
 * file, refuses text that is not UTF-8, and treats a parse failure or a foreign version as a
 * logged no-op. It then lower-cases the listed stems into a set, opens the engagement's manifest
 * only if it exists, sets or clears each photo's flag by its export filename, and emits the count.
 */
#include "imaging/edit_bridge/status_file.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/ipc_path/ipc_path.h"
#include "imaging/edit_bridge/unicode_text_internal.h"
#include "imaging/edit_bridge/whole_file_internal.h"
#include "json/strict_json.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using commands::ipc_path::path_text;
using json::Json;
using json::JsonError;

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";
constexpr std::string_view PAYLOAD_EXPECTED = "struct StatusFilePayload";

// Narrows the reader's u64; anything above 4294967295 fails with a u32 message.
std::expected<uint32_t, JsonError> as_u32(const Json& value) {
  auto number = json::as_u64(value);
  if (!number) return std::unexpected(number.error());
  if (*number > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        JsonError{fmt::format("invalid value: integer `{}`, expected u32", *number)});
  }
  return static_cast<uint32_t>(*number);
}

// One element that is not a string fails the whole list; an empty array gives an empty list.
std::expected<std::vector<std::string>, JsonError> as_string_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const Json& item : value) {
    auto text = json::as_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Both shapes end in the same field pair; in the object form both keys are required, in the array
// form the version comes first.
std::expected<StatusFilePayload, JsonError> decode_payload(const Json& value) {
  const Json* version = nullptr;
  const Json* stems = nullptr;
  if (value.is_object()) {
    auto v = json::required_field(value, "version");
    if (!v) return std::unexpected(v.error());
    auto s = json::required_field(value, "rejectedStems");
    if (!s) return std::unexpected(s.error());
    version = *v;
    stems = *s;
  } else if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected(JsonError{fmt::format("invalid length {}, expected {} with 2 elements",
                                                   value.size(), PAYLOAD_EXPECTED)});
    }
    version = &value[0];
    stems = &value[1];
  } else {
    return std::unexpected(json::invalid_type(value, PAYLOAD_EXPECTED));
  }
  // The version is decoded before the stems, so a payload wrong in both reports the version's
  // error.
  auto parsed_version = as_u32(*version);
  if (!parsed_version) return std::unexpected(parsed_version.error());
  auto parsed_stems = as_string_list(*stems);
  if (!parsed_stems) return std::unexpected(parsed_stems.error());
  return StatusFilePayload{*parsed_version, std::move(*parsed_stems)};
}

json::OrderedJson status_event_json(const BridgeStatusEvent& event) {
  json::OrderedJson out;
  out["engagementId"] = event.engagement_id;
  out["rejectedCount"] = event.rejected_count;
  return out;
}

}  // namespace

// Both the parser's and the decoder's errors are reduced to their message text.
std::expected<StatusFilePayload, std::string> parse_status_file(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error().message);
  auto payload = decode_payload(*value);
  if (!payload) return std::unexpected(payload.error().message);
  return std::move(*payload);
}

std::expected<void, ImagingError> apply_status_file(const lib::ProgressSink& events,
                                                    std::string_view engagement_id,
                                                    const fs::path& app_data_dir,
                                                    const fs::path& status_file) {
  auto text = detail::read_whole_file(status_file);
  if (!text) return std::unexpected(ImagingError::file_io(text.error()));
  // Any replacement made by to_valid_utf8 means the bytes were not valid UTF-8; this fails before
  // parsing, so no flag changes.
  if (json::to_valid_utf8(*text) != *text) {
    return std::unexpected(
        ImagingError::make(ImagingErrorKind::FileIo, "stream did not contain valid UTF-8"));
  }
  auto payload = parse_status_file(*text);
  if (!payload) {
    log::warn(LOG_TARGET, fmt::format("status file parse failed for {}: {}", path_text(status_file),
                                      payload.error()));
    // Returns success with no event, so the caller sees nothing failed.
    return {};
  }
  if (payload->version != STATUS_FILE_VERSION) {
    log::warn(LOG_TARGET,
              fmt::format("status file version {} not supported (expected 1); ignoring {}",
                          payload->version, path_text(status_file)));
    return {};
  }
  // The set merges stems that differ only by case, such as "IMG_1" and "img_1".
  std::set<std::string> listed;
  for (const std::string& stem : payload->rejected_stems)
    listed.insert(detail::unicode_lowercase(stem));

  auto session = cache::manifest::open_session_manifest(
      app_data_dir, engagement_id, cache::manifest::SessionManifestMode<bool>::if_exists(false));
  if (!session) return std::unexpected(ImagingError::from(session.error()));
  // An engagement without a manifest ends here silently, with no event.
  if (!session->is_opened()) return {};
  cache::manifest::Manifest& manifest = session->manifest();
  auto photos = manifest.list_by_engagement(engagement_id);
  if (!photos) return std::unexpected(ImagingError::from(photos.error()));

  uint64_t count = 0;
  for (const auto& photo : *photos) {
    // Photos without an export filename are neither counted nor cleared.
    if (!photo.export_filename) continue;
    const bool flagged = photo.editor_rejected.value_or(false);
    const bool is_listed = listed.contains(detail::unicode_lowercase(*photo.export_filename));
    // A listed photo already flagged is counted without a write; a listed photo whose update fails
    // is not counted, so the count is the photos flagged after this pass.
    if (is_listed && flagged) {
      ++count;
    } else if (is_listed) {
      if (auto set = manifest.set_editor_rejected(photo.id, true); set) {
        ++count;
      } else {
        log::warn(LOG_TARGET, fmt::format("set_editor_rejected(true) failed for {}: {}", photo.id,
                                          set.error().message()));
      }
    } else if (flagged) {
      if (auto set = manifest.set_editor_rejected(photo.id, false); !set) {
        log::warn(LOG_TARGET, fmt::format("set_editor_rejected(false) failed for {}: {}", photo.id,
                                          set.error().message()));
      }
    }
  }
  // Emitted even when the count is 0. It counts photos, not stems: two photos with the same
  // lower-cased filename count twice, and a stem with no photo adds nothing.
  events.emit(status_event_json(BridgeStatusEvent{std::string(engagement_id), count}));
  log::info(LOG_TARGET,
            fmt::format("status file processed: {} photo(s) now editor-rejected for engagement {}",
                        count, engagement_id));
  return {};
}

}  // namespace lumivar::imaging::edit_bridge
