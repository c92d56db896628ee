#include "commands/ipc_path/object_storage_url.h"

#include <optional>
#include <span>
#include <vector>

#include "http_client/loopback.h"
#include "http_client/parsed_url.h"

namespace lumivar::commands::ipc_path {
namespace {

bool is_lower_letters(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A region name: three or more "-"-separated parts, lowercase letters but the last, digits last.
bool is_region(std::string_view label) {
  const auto parts = split(label, '-');
  if (parts.size() < 3) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (!is_lower_letters(parts[i])) return false;
  return is_digits(parts.back());
}

// Whether `tail` (the labels after an "s3" or "s3-accelerate" label) completes an endpoint form.
bool is_endpoint_tail(std::string_view label, std::span<const std::string_view> tail) {
  if (label == "s3") {
    if (tail.empty()) return true;
    if (tail.size() == 1) return is_region(tail[0]);
    return tail.size() == 2 && tail[0] == "dualstack" && is_region(tail[1]);
  }
  if (label == "s3-accelerate")
    return tail.empty() || (tail.size() == 1 && tail[0] == "dualstack");
  return false;
}

bool is_s3_host(const std::string& host) {
  if (host.size() <= S3_ENDPOINT_DOMAIN.size() || !host.ends_with(S3_ENDPOINT_DOMAIN)) return false;
  const auto labels =
      split(std::string_view(host).substr(0, host.size() - S3_ENDPOINT_DOMAIN.size()), '.');
  for (const auto label : labels)
    if (label.empty()) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (is_endpoint_tail(labels[i], std::span(labels).subspan(i + 1))) return true;
  }
  return false;
}

// The authority of the URL text as written (between "://" and the first "/", "?" or "#"); the
// parser decodes percent-escapes in the host, so an escape is only visible here.
std::optional<std::string_view> written_authority(std::string_view url) {
  const size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::expected<std::string, std::string> validate_s3_endpoint_url(std::string_view url,
                                                                 bool allow_loopback) {
  const auto refused = [] { return std::unexpected(std::string(URL_NOT_ALLOWED_S3_ENDPOINT)); };
  // Parsers disagree on a backslash (some read it as "/"), and libcurl stops at a NUL.
  if (url.find('\\') != std::string_view::npos || url.find('\0') != std::string_view::npos)
    return refused();
  const auto authority = written_authority(url);
  if (!authority || authority->find('%') != std::string_view::npos) return refused();
  auto parsed = http_client::parse_url(url);
  if (!parsed || parsed->has_login() || !parsed->host || parsed->host->empty()) return refused();
  for (const char c : *parsed->host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || c == '%' || c == '[' || c == ']') return refused();
  }
  if (parsed->scheme == "https" && is_s3_host(ascii_lower(*parsed->host))) return std::move(parsed->url);
  if (allow_loopback && (*parsed->host == "localhost" || *parsed->host == "127.0.0.1")) {
    if (auto admitted = http_client::admit_loopback_test_url(parsed->url)) return std::move(*admitted);
  }
  return refused();
}

}  // namespace lumivar::commands::ipc_path
