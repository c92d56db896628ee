// The log target of gallery publish.
#pragma once

#include <string_view>

namespace lumivar::imaging::publish {

inline constexpr std::string_view LOG_TARGET = "imaging::gallery_publish";

}  // namespace lumivar::imaging::publish
