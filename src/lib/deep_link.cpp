/*
 * Matches launch arguments against the deep-link prefixes and trims links to their loggable part.
 */
#include "lib/deep_link.h"

namespace lumivar::lib {

bool is_deep_link(std::string_view arg) {
  for (const auto prefix : DEEP_LINK_PREFIXES) {
    if (arg.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> find_deep_link(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_deep_link(args[i])) return args[i];
  }
  return std::nullopt;
}

std::string_view cut_deep_link_for_log(std::string_view link) {
  // With no "?" or "#", find_first_of gives npos, so substr keeps the whole link.
  return link.substr(0, link.find_first_of("?#"));
}

}  // namespace lumivar::lib
