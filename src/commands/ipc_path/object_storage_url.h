// The allow-list test for URLs of files in cloud object storage (gallery upload targets, model
// downloads, documents to save). Only the host forms of Amazon S3 endpoints pass, over https;
// where a caller asks for it (tests only), loopback URLs to fake storage pass too. The URL is read
// by libcurl's URL parser, the one that later sends the request, and the caller sends the URL
// this test gives back, so the request goes exactly where the test looked.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumivar::commands::ipc_path {

// The one refusal text, whatever the cause.
inline constexpr std::string_view URL_NOT_ALLOWED_S3_ENDPOINT = "URL is not an allowed S3 endpoint";

// The registered domain of Amazon's public S3 endpoints, with its leading dot.
inline constexpr std::string_view S3_ENDPOINT_DOMAIN = ".amazonaws.com";

// The URL to send (as libcurl parsed and wrote it back) when `url` is an https URL on an S3
// endpoint host (s3, s3.REGION, s3.dualstack.REGION, s3-accelerate, s3-accelerate.dualstack, each
// optionally behind bucket labels), or, with `allow_loopback`, an http or https URL to localhost
// or 127.0.0.1 with an explicit port. Refused with URL_NOT_ALLOWED_S3_ENDPOINT: anything else,
// and any URL with user information, a backslash, or a host holding "%", brackets or non-ASCII.
// Never touches the network. Thread-safe.
std::expected<std::string, std::string> validate_s3_endpoint_url(std::string_view url,
                                                                 bool allow_loopback);

}  // namespace lumivar::commands::ipc_path
