/*
 * Recognizes the Unicode white-space characters listed in the header by their UTF-8 bytes and
 * trims them from both ends of a string view without copying; the trimmer calls the per-position
 * test once for each step it takes.
 */
#include "text/white_space.h"

namespace lumivar::text {

size_t white_space_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(pos);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && pos + 1 < s.size() && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2;
  // Every remaining match is three bytes long, so fewer than three bytes left means no match.
  if (pos + 2 >= s.size()) return 0;
  const unsigned char c1 = byte(pos + 1);
  const unsigned char c2 = byte(pos + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return c2 >= 0x80 ? 3 : 0;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Trailing: scan forward and remember where the last non-space character ended.
  size_t end = begin;
  size_t pos = begin;
  while (pos < s.size()) {
    const size_t n = white_space_at(s, pos);
    if (n == 0) {
      // Non-space bytes advance one at a time; UTF-8 continuation bytes (0x80..0xBF) never equal a
      // lead byte tested above, so no match starts inside a character. Example: "  ab\t" gives
      // begin 2 and end 4.
      ++pos;
      end = pos;
    } else {
      pos += n;
    }
  }
  return s.substr(begin, end - begin);
}

}  // namespace lumivar::text
