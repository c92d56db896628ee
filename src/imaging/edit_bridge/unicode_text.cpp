/*
 * Lower-cases UTF-8 text one character at a time. decode_at reads a character or marks one bad
 * byte, and ASCII letters are folded directly. Other characters go through towlower_l in a C.UTF-8
 * locale and are encoded again by append_utf8. U+0130 gets its two-character mapping, and invalid
 * bytes, or every non-ASCII character when the locale cannot be made, are copied unchanged.
 */
#include <locale.h>
#include <wctype.h>

#include "imaging/edit_bridge/unicode_text_internal.h"

namespace lumivar::imaging::edit_bridge::detail {
namespace {

constexpr char32_t CAPITAL_I_WITH_DOT = 0x130;
constexpr char32_t COMBINING_DOT_ABOVE = 0x307;
// Outside the Unicode range, so it can only mean a failed decode.
constexpr char32_t INVALID = 0xFFFFFFFF;

struct Decoded {
  char32_t c = INVALID;
  size_t length = 1;
};

// The character at `pos`; an invalid or truncated sequence is one INVALID byte.
Decoded decode_at(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  // Example: the bytes C3 A9 give length 2, and c starts as 0xC3 & 0x1F = 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9. A continuation byte (80 to BF) as the lead gives length 0.
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // The default Decoded has length 1, so only the lead byte is copied and decoding resumes at the
  // next byte.
  if (length == 0 || lead > 0xF4 || pos + length > text.size()) return {};
  char32_t c = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return {};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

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
  // Made once per process; newlocale gives 0 when the locale is missing, which the caller checks.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = unicode_locale();
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (d.c == INVALID) {
      out += text[pos];
    } else if (d.c == CAPITAL_I_WITH_DOT) {
      out += 'i';
      append_utf8(out, COMBINING_DOT_ABOVE);
    } else if (d.c < 0x80) {
      out +=
          (d.c >= 'A' && d.c <= 'Z') ? static_cast<char>(d.c - 'A' + 'a') : static_cast<char>(d.c);
    } else if (loc == static_cast<locale_t>(0)) {
      // Without the locale, non-ASCII characters keep their original bytes.
      out.append(text.substr(pos, d.length));
    } else {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.c), loc)));
    }
    pos += d.length;
  }
  return out;
}

}  // namespace lumivar::imaging::edit_bridge::detail
