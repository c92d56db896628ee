/*
 * Holds the checks that every SecretStore backend runs before it stores a text: valid UTF-8 and at
 * most MAX_SECRET_TEXT_UTF16_UNITS UTF-16 code units.
 */
#include "integrations/google_calendar/secret_store.h"

#include <fmt/format.h>

#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {

// Counts lead bytes only; a four-byte lead adds 2. For example, a two-byte character followed by a
// four-byte character counts 1 + 2 = 3 units.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // a four-byte sequence needs a surrogate pair
  }
  return units;
}

std::expected<void, SecretStoreFailure> check_secret_text(std::string_view text) {
  // Any difference between the converted text and the input means the input had bytes that were
  // not valid UTF-8.
  if (json::to_valid_utf8(text) != text) {
    return std::unexpected(SecretStoreFailure{"Data is not UTF-8 encoded"});
  }
  // The limit is compared in units (1280), but the failure text states bytes: 2 × 1280 = 2560.
  if (utf16_length(text) <= MAX_SECRET_TEXT_UTF16_UNITS) return {};
  return std::unexpected(
      SecretStoreFailure{fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                                     "password encoded as UTF-16", MAX_SECRET_TEXT_UTF16_BYTES)});
}

}  // namespace lumivar::integrations::google_calendar
