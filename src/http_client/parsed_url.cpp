#include "http_client/parsed_url.h"

#include "http_client/curl_url.h"

namespace lumivar::http_client {

using detail::curl_url_part;

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // libcurl reads up to a NUL; a URL holding one would be checked short of what it says.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const detail::CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl url;
  auto scheme = curl_url_part(handle.get(), CURLUPART_SCHEME);
  auto whole = curl_url_part(handle.get(), CURLUPART_URL);
  if (!scheme || !whole) return std::nullopt;
  url.scheme = std::move(*scheme);
  url.url = std::move(*whole);
  url.user = curl_url_part(handle.get(), CURLUPART_USER);
  url.password = curl_url_part(handle.get(), CURLUPART_PASSWORD);
  url.options = curl_url_part(handle.get(), CURLUPART_OPTIONS);
  url.zone_id = curl_url_part(handle.get(), CURLUPART_ZONEID);
  url.host = curl_url_part(handle.get(), CURLUPART_HOST);
  url.port = curl_url_part(handle.get(), CURLUPART_PORT);  // without CURLU_DEFAULT_PORT: written ports only
  return url;
}

}  // namespace lumivar::http_client
