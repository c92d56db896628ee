/*
 * Decides whether a URL may be handed to the desktop, using a case-insensitive scheme prefix test.
 */
#include "lib/opener.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumivar::lib {

bool is_openable_url(std::string_view url) {
  static constexpr std::array<std::string_view, 3> PREFIXES = {"http://", "https://", "mailto:"};
  for (const auto prefix : PREFIXES) {
    if (url.size() > prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace lumivar::lib
