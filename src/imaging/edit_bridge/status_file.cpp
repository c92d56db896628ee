#include "imaging/edit_bridge/status_file.h"

#include <limits>
#include <locale.h>
#include <set>
#include <wctype.h>

#include <fmt/format.h>

#include "cache/manifest/manifest.h"
#include "commands/ipc_path/ipc_path.h"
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
constexpr char32_t CAPITAL_I_WITH_DOT = 0x130;
constexpr char32_t COMBINING_DOT_ABOVE = 0x307;

std::expected<uint32_t, JsonError> as_u32(const Json& value) {
  auto number = json::as_u64(value);
  if (!number) return std::unexpected(number.error());
  if (*number > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        JsonError{fmt::format("invalid value: integer `{}`, expected u32", *number)});
  }
  return static_cast<uint32_t>(*number);
}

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
  auto parsed_version = as_u32(*version);
  if (!parsed_version) return std::unexpected(parsed_version.error());
  auto parsed_stems = as_string_list(*stems);
  if (!parsed_stems) return std::unexpected(parsed_stems.error());
  return StatusFilePayload{*parsed_version, std::move(*parsed_stems)};
}

// Appends `c` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Full Unicode lower-casing of valid UTF-8 text: each character's lower-case mapping, with the one
// unconditional multi-character mapping (U+0130 -> "i" and U+0307). Stems match photos only in
// their ASCII form, but a listed stem may spell a letter with a character that lower-cases to
// ASCII (the Kelvin sign to "k").
std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = unicode_locale();
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    if (c == CAPITAL_I_WITH_DOT) {
      out += 'i';
      append_utf8(out, COMBINING_DOT_ABOVE);
    } else if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (loc == static_cast<locale_t>(0)) {
      append_utf8(out, c);
    } else {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    }
  }
  return out;
}

json::OrderedJson status_event_json(const BridgeStatusEvent& event) {
  json::OrderedJson out;
  out["engagementId"] = event.engagement_id;
  out["rejectedCount"] = event.rejected_count;
  return out;
}

}  // namespace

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
  if (json::to_valid_utf8(*text) != *text) {
    return std::unexpected(
        ImagingError::make(ImagingErrorKind::FileIo, "stream did not contain valid UTF-8"));
  }
  auto payload = parse_status_file(*text);
  if (!payload) {
    log::warn(LOG_TARGET, fmt::format("status file parse failed for {}: {}", path_text(status_file),
                                      payload.error()));
    return {};
  }
  if (payload->version != STATUS_FILE_VERSION) {
    log::warn(LOG_TARGET,
              fmt::format("status file version {} not supported (expected 1); ignoring {}",
                          payload->version, path_text(status_file)));
    return {};
  }
  std::set<std::string> listed;
  for (const std::string& stem : payload->rejected_stems) listed.insert(unicode_lowercase(stem));

  auto session = cache::manifest::open_session_manifest(
      app_data_dir, engagement_id, cache::manifest::SessionManifestMode<bool>::if_exists(false));
  if (!session) return std::unexpected(ImagingError::from(session.error()));
  if (!session->is_opened()) return {};
  cache::manifest::Manifest& manifest = session->manifest();
  auto photos = manifest.list_by_engagement(engagement_id);
  if (!photos) return std::unexpected(ImagingError::from(photos.error()));

  uint64_t count = 0;
  for (const auto& photo : *photos) {
    if (!photo.export_filename) continue;
    const bool flagged = photo.editor_rejected.value_or(false);
    const bool is_listed = listed.contains(unicode_lowercase(*photo.export_filename));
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
  events.emit(status_event_json(BridgeStatusEvent{std::string(engagement_id), count}));
  log::info(LOG_TARGET,
            fmt::format("status file processed: {} photo(s) now editor-rejected for engagement {}",
                        count, engagement_id));
  return {};
}

}  // namespace lumivar::imaging::edit_bridge
