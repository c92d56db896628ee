#include "lib/command_context.h"

#include <cstdlib>

#include <fmt/format.h>

#ifndef LUMIVAR_APP_IDENTIFIER
#define LUMIVAR_APP_IDENTIFIER "com.lumivar.photographer.qa"
#endif

namespace lumivar::lib {

InvokeRejection missing_state_rejection(std::string_view command) {
  return InvokeRejection{fmt::format("state not managed for field `state` on command `{}`", command)};
}

std::string_view app_identifier() { return LUMIVAR_APP_IDENTIFIER; }

std::expected<std::filesystem::path, std::string> platform_app_data_dir() {
  namespace fs = std::filesystem;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / app_identifier();
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !fs::path(home).is_absolute()) {
    return std::unexpected(std::string("could not determine the user's data folder: HOME is not set"));
  }
  return fs::path(home) / ".local" / "share" / app_identifier();
}

CommandContext::CommandContext(AppState& state, BlockingPool& pool, std::shared_ptr<EventEmitter> events,
                               std::optional<std::filesystem::path> app_data_override)
    : state_(state), pool_(pool), events_(std::move(events)), app_data_override_(std::move(app_data_override)) {
  if (!events_) events_ = std::make_shared<NullEventEmitter>();
}

std::expected<std::filesystem::path, cache::manifest::ManifestError> CommandContext::app_data_dir() const {
  if (app_data_override_) return *app_data_override_;
  auto dir = platform_app_data_dir();
  if (!dir) return std::unexpected(cache::manifest::ManifestError::app_data_dir_unavailable(dir.error()));
  return *dir;
}

}  // namespace lumivar::lib
