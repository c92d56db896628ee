// Percent-encoding of URL components (RFC 3986) as the calendar integration writes and reads
// them: every id and query value it places in a Google address, every form field it sends, and
// the query of the browser's redirect to the loopback listener. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivar::integrations::google_calendar {

// The UTF-8 bytes of `text` with the unreserved characters (A-Z, a-z, 0-9, "-", ".", "_", "~")
// kept and every other byte written as "%" and two upper-case hexadecimal digits: a blank is
// "%20", "/" is "%2F", "é" is "%C3%A9".
std::string percent_encode(std::string_view text);

// A query component decoded: "%" and two hexadecimal digits (either case) give their byte, a
// "%" not followed by two hexadecimal digits stays as it is, "+" is a blank, every other byte is
// copied. The resulting bytes are read as UTF-8 with every invalid sequence replaced by U+FFFD.
// Never fails.
std::string percent_decode(std::string_view bytes);

// The value of one hexadecimal digit of either case, or nothing for any other character.
std::optional<unsigned char> hex_digit_value(char c);

}  // namespace lumivar::integrations::google_calendar
