// Text shown between double quotes in messages, with every character that could hide or fake part
// of the message escaped.
#pragma once

#include <string>
#include <string_view>

namespace lumivar::text {

// `text` between double quotes, with a backslash before any double quote or backslash and escapes
// for control characters: "\n", "\r", "\t", "\0", and "\u{1b}" for the others, the C1 controls
// U+0080 to U+009F included. Other bytes pass unchanged.
std::string quoted_text(std::string_view text);

}  // namespace lumivar::text
