// The application configuration of the windowed program: product name, version, identifier, the
// one window, the asset-protocol scope, the content-security policy of the web view, the deep-link
// schemes and the update feed. Fixed when the program is built; nothing here is read from the
// environment or from user settings.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumivar::lib {

struct WindowConfig {
  std::string label;
  std::string entry_page;  // path of the page inside the embedded front end
  std::string title;
  int width_px = 0;  // logical pixels
  int height_px = 0;
  int min_width_px = 0;
  int min_height_px = 0;
};

// Where a folder of the asset scope lives.
enum class ScopeBase { AppData, AppCache };

// One folder of the asset scope, allowed with everything below it.
struct ScopeFolder {
  ScopeBase base = ScopeBase::AppData;
  std::string subfolder;  // empty: the base folder itself
};

struct UpdaterConfig {
  std::string endpoint;    // URL of latest.json
  std::string public_key;  // base64 of the two-line minisign public-key text; empty: no updates
};

// Immutable; safe to share.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  std::vector<ScopeFolder> asset_scope;
  std::string content_security_policy;  // the header value, directives in their fixed order
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
};

// Builds the configuration from the values compiled into the program.
AppConfig build_app_config();

// The folders of the configured asset scope under the given app data and cache folders.
std::vector<std::filesystem::path> asset_scope_folders(const AppConfig& config,
                                                       const std::filesystem::path& app_data,
                                                       const std::filesystem::path& app_cache);

}  // namespace lumivar::lib
