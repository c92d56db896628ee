// Unicode white space in UTF-8 text: tab, LF, vertical tab, form feed, CR, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumivar::text {

// Length in bytes of the white-space character that starts at `s[pos]`, 0 when none (also for a
// `pos` at or past the end).
size_t white_space_at(std::string_view s, size_t pos);

// `s` without white space at either end.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace lumivar::text
