// A URL as libcurl's URL parser reads it: the parser that later sends the request, so a check made
// on these parts holds for the request too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivar::http_client {

// The parts of one URL. Value type.
struct ParsedUrl {
  std::string scheme;                     // lower case
  std::optional<std::string> user;        // any of these four present means a login in the URL
  std::optional<std::string> password;
  std::optional<std::string> options;
  std::optional<std::string> zone_id;
  std::optional<std::string> host;        // as the parser holds it (percent-escapes decoded)
  std::optional<std::string> port;        // only a port written in the URL
  std::string url;                        // the whole URL as the parser writes it back

  bool has_login() const { return user || password || options; }
};

// The parts of `text`, or nothing when libcurl does not read it as a URL (a NUL byte included).
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace lumivar::http_client
