// Unicode helpers of the edit bridge for text that came from outside (the plugin's files, process
// names): full lower-casing, and the byte-order mark test. Input is UTF-8; an invalid sequence is
// left as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivar::imaging::edit_bridge::detail {

// Each character's lower-case mapping, with the one unconditional multi-character mapping
// (U+0130 -> "i" U+0307).
std::string unicode_lowercase(std::string_view text);

// True when `text` begins with the UTF-8 byte-order mark, which the JSON reader would skip but the
// plugin's JSON files must not carry.
inline bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

}  // namespace lumivar::imaging::edit_bridge::detail
