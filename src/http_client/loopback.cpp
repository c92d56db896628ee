#include "http_client/loopback.h"

#include <array>
#include <memory>

#include <curl/curl.h>

namespace lumivar::http_client {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part as libcurl holds it, or nothing when the URL has no such part.
std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"127.0.0.1", "[::1]", "localhost"};

}  // namespace

std::optional<std::string> admit_loopback_test_url(std::string_view url) {
  // libcurl reads up to a NUL; a URL holding one would be checked short of what it says.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;

  const auto scheme = part_of(handle.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  if (part_of(handle.get(), CURLUPART_USER) || part_of(handle.get(), CURLUPART_PASSWORD) ||
      part_of(handle.get(), CURLUPART_OPTIONS) || part_of(handle.get(), CURLUPART_ZONEID))
    return std::nullopt;
  const auto host = part_of(handle.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  bool loopback = false;
  for (const std::string_view allowed : LOOPBACK_HOSTS) loopback = loopback || *host == allowed;
  if (!loopback) return std::nullopt;
  // Without CURLU_DEFAULT_PORT only a port written in the URL is returned.
  if (!part_of(handle.get(), CURLUPART_PORT)) return std::nullopt;
  return part_of(handle.get(), CURLUPART_URL);
}

}  // namespace lumivar::http_client
