/*
 * Converts between raw bytes and percent-encoded text. percent_encode escapes every byte outside
 * the unreserved set using a hex table. percent_decode reverses escapes with hex_digit_value, maps
 * "+" to a blank and repairs the result into valid UTF-8.
 */
#include "integrations/google_calendar/percent_encoding.h"

#include <optional>

#include "json/strict_json.h"

namespace lumivar::integrations::google_calendar {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<unsigned char> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      // The byte is unsigned, so both nibbles index 0 to 15: 0xC3 gives "%C3".
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // The size test keeps both digit reads in range; a final "%4", or "%zz", falls through and is
    // copied as text.
    if (c == '%' && bytes.size() - i >= 3) {
      const auto high = hex_digit_value(bytes[i + 1]);
      const auto low = hex_digit_value(bytes[i + 2]);
      if (high && low) {
        out += static_cast<char>((*high << 4) | *low);
        // Together with the loop's ++i this skips the whole three-byte escape.
        i += 2;
        continue;
      }
    }
    // Only a literal "+" becomes a blank; "%2B" took the branch above and yields "+".
    out += c == '+' ? ' ' : c;
  }
  return json::to_valid_utf8(out);
}

}  // namespace lumivar::integrations::google_calendar
