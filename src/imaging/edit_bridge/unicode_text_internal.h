// Unicode helpers of the edit bridge for text that came from outside (the plugin's files, process
// names, build settings): full lower-casing and the White_Space characters. Input is UTF-8; an
// invalid sequence counts as one character that is neither white space nor changed by lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivar::imaging::edit_bridge::detail {

// Each character's lower-case mapping, with the one unconditional multi-character mapping
// (U+0130 -> "i" U+0307).
std::string unicode_lowercase(std::string_view text);

// The first position at or after `pos` whose character is not Unicode White_Space.
size_t skip_unicode_white_space(std::string_view text, size_t pos);

// True when `text` begins with the UTF-8 byte-order mark, which the JSON reader would skip but the
// plugin's JSON files must not carry.
inline bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

// `text` without Unicode White_Space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace lumivar::imaging::edit_bridge::detail
