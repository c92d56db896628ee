// The one rule for URLs that test seams may speak to in plain http.
//
// Test seams (a fake platform API, a fake update feed, fake object storage, fake OAuth and
// calendar endpoints) point requests at servers on this machine. Such a URL is admitted only when
// libcurl's own URL parser, the one that sends the request, reads it as http or https to
// 127.0.0.1, [::1] or localhost with an explicit port and without user information. Callers send
// the URL this function returns, so the request goes exactly where the check looked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivar::http_client {

// The URL as libcurl parsed and wrote it back, or nothing when it is not an admissible loopback
// test URL. Thread-safe.
std::optional<std::string> admit_loopback_test_url(std::string_view url);

}  // namespace lumivar::http_client
