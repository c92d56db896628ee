#include "http_client/parsed_url.h"

#include <memory>

#include <curl/curl.h>

namespace lumivar::http_client {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // libcurl reads up to a NUL; a URL holding one would be checked short of what it says.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl url;
  auto scheme = part_of(handle.get(), CURLUPART_SCHEME);
  auto whole = part_of(handle.get(), CURLUPART_URL);
  if (!scheme || !whole) return std::nullopt;
  url.scheme = std::move(*scheme);
  url.url = std::move(*whole);
  url.user = part_of(handle.get(), CURLUPART_USER);
  url.password = part_of(handle.get(), CURLUPART_PASSWORD);
  url.options = part_of(handle.get(), CURLUPART_OPTIONS);
  url.zone_id = part_of(handle.get(), CURLUPART_ZONEID);
  url.host = part_of(handle.get(), CURLUPART_HOST);
  url.port = part_of(handle.get(), CURLUPART_PORT);  // without CURLU_DEFAULT_PORT: written ports only
  return url;
}

}  // namespace lumivar::http_client
