// Deep links: texts on the product's URL schemes ("lumivar://" and "lumivar-qa://") with which
// the desktop starts the program. Both schemes are recognised whichever build runs.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumivar::lib {

inline constexpr std::array<std::string_view, 2> DEEP_LINK_PREFIXES = {"lumivar://", "lumivar-qa://"};

// True iff `arg` begins with one of DEEP_LINK_PREFIXES (exact case).
bool is_deep_link(std::string_view arg);

// The first deep link among a launch's arguments, the program path (the first argument) left out.
std::optional<std::string> find_deep_link(std::span<const std::string> args);

// The part of a link that may be logged: everything before the first "?" or "#".
std::string_view cut_deep_link_for_log(std::string_view link);

}  // namespace lumivar::lib
