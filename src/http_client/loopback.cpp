/*
 * Admits a test-seam URL only when the shared URL parser reads it as http or https to a listed
 * loopback host, with a written port and no login or zone id. It returns the parser's own
 * rewritten URL.
 */
#include "http_client/loopback.h"

#include <array>

#include "http_client/parsed_url.h"

namespace lumivar::http_client {
namespace {

constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"127.0.0.1", "[::1]", "localhost"};

}  // namespace

std::optional<std::string> admit_loopback_test_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (url->has_login() || url->zone_id || !url->host || !url->port) return std::nullopt;
  // The host must equal one of the three listed spellings exactly, as the parser holds it after
  // decoding.
  for (const std::string_view allowed : LOOPBACK_HOSTS)
    if (*url->host == allowed) return std::move(url->url);
  return std::nullopt;
}

}  // namespace lumivar::http_client
