/*
 * Fills the application configuration from constants and values compiled into the program,
 * including a content-security policy assembled from host lists. Each host group is written once
 * and inserted into every directive that needs it, and the directives are joined in a fixed order.
 * asset_scope_folders turns the configured scope entries into concrete folders once the caller
 * knows the app data and cache locations.
 */
#include "lib/app_config.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "build_settings.h"

namespace lumivar::lib {
namespace {

// Hosts the front end talks to, by kind. The front end loads scripts from its own origin only.
constexpr std::string_view MAKER_DOMAINS = "https://lumivar.example https://*.lumivar.example";
// API_GATEWAY and IDENTITY_PROVIDER appear only in connect-src. OBJECT_STORAGE appears in img-src
// and connect-src. GOOGLE_SIGN_IN appears in img-src, connect-src and frame-src.
constexpr std::string_view API_GATEWAY = "https://*.execute-api.us-east-1.amazonaws.com";
constexpr std::string_view OBJECT_STORAGE =
    "https://*.s3.amazonaws.com https://*.s3.us-east-1.amazonaws.com";
constexpr std::string_view IDENTITY_PROVIDER = "https://cognito-idp.us-east-1.amazonaws.com";
constexpr std::string_view GOOGLE_SIGN_IN = "https://accounts.google.com";
constexpr std::string_view GOOGLE_TOKEN = "https://oauth2.googleapis.com";
constexpr std::string_view GOOGLE_USER_CONTENT = "https://*.googleusercontent.com";
// The web view's IPC scheme and its plain-http origin.
constexpr std::string_view IPC_SOURCES = "ipc: http://ipc.localhost";

std::string build_csp() {
  // The bound must equal the number of directives. A larger bound would leave empty strings, each
  // adding a trailing "; ".
  const std::array<std::string, 11> directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "font-src 'self' data:",
      fmt::format("img-src 'self' asset: data: blob: {} {} {}", OBJECT_STORAGE, GOOGLE_SIGN_IN,
                  GOOGLE_USER_CONTENT),
      "media-src 'self' asset: blob:",
      fmt::format("connect-src 'self' {} {} {} {} {} {} {}", IPC_SOURCES, MAKER_DOMAINS, API_GATEWAY,
                  OBJECT_STORAGE, IDENTITY_PROVIDER, GOOGLE_SIGN_IN, GOOGLE_TOKEN),
      fmt::format("frame-src 'self' {}", GOOGLE_SIGN_IN),
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
  };
  std::string csp;
  for (const auto& d : directives) {
    // Joining with "; " gives "default-src 'self'; script-src 'self'; ...", with no separator
    // before the first directive or after the last.
    if (!csp.empty()) csp += "; ";
    csp += d;
  }
  return csp;
}

}  // namespace

AppConfig build_app_config() {
  AppConfig config;
  config.product_name = "Lumivar (QA)";
  config.version = LUMIVAR_VERSION;
  config.identifier = LUMIVAR_APP_IDENTIFIER;
  config.main_window = {.label = "main",
                        .entry_page = "index.html",
                        .title = "Lumivar Photographer",
                        .width_px = 1280,
                        .height_px = 800,
                        .min_width_px = 900,
                        .min_height_px = 600};
  // The empty subfolder makes the whole cache folder part of the scope.
  config.asset_scope = {{ScopeBase::AppData, "sessions"},
                        {ScopeBase::AppData, "models"},
                        {ScopeBase::AppData, "previews"},
                        {ScopeBase::AppData, "thumbnails"},
                        {ScopeBase::AppCache, ""}};
  config.content_security_policy = build_csp();
  config.deep_link_schemes = {"lumivar-qa"};
  config.updater = {.endpoint = LUMIVAR_UPDATE_ENDPOINT, .public_key = LUMIVAR_UPDATE_PUBLIC_KEY};
  return config;
}

std::vector<std::filesystem::path> asset_scope_folders(const AppConfig& config,
                                                       const std::filesystem::path& app_data,
                                                       const std::filesystem::path& app_cache) {
  std::vector<std::filesystem::path> folders;
  for (const auto& f : config.asset_scope) {
    const auto& base = f.base == ScopeBase::AppData ? app_data : app_cache;
    // An empty subfolder is tested because base / "" would add a trailing separator. With app data
    // /d and cache /c the result is /d/sessions, /d/models, /d/previews, /d/thumbnails and /c, in
    // configuration order.
    folders.push_back(f.subfolder.empty() ? base : base / f.subfolder);
  }
  return folders;
}

}  // namespace lumivar::lib
