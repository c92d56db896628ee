// The two URI schemes of the web view: "app" serves the embedded front end with the content
// security policy, "asset" serves files on disk that lie in the asset scope.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "lib/asset_scope.h"

namespace lumivar::shell {

// Origin of the front end.
inline constexpr const char* APP_ORIGIN = "app://localhost";

// Registers both schemes on `context`. `scope` must outlive the context. Main (UI) thread only.
void register_uri_schemes(WebKitWebContext* context, std::string content_security_policy,
                          const lib::AssetScope& scope);

}  // namespace lumivar::shell
