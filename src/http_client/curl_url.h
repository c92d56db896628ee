// libcurl's URL handle and the reading of one of its parts, shared by the HTTP module's own
// sources. Includes curl.h: keep it out of other headers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace lumivar::http_client::detail {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL (read with curl_url_get `flags`); nothing when absent.
inline std::optional<std::string> curl_url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace lumivar::http_client::detail
