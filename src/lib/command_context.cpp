/*
 * Builds the rejection for a missing managed state, implements the two constructors, and finds the
 * app data folder; each constructor fills only one of the override or the resolver.
 */
#include "lib/command_context.h"

#include <fmt/format.h>

#include "cache/manifest/app_data_dir.h"

namespace lumivar::lib {

InvokeRejection missing_state_rejection(std::string_view command) {
  return InvokeRejection{fmt::format("state not managed for field `state` on command `{}`", command)};
}

CommandContext::CommandContext(AppState& state, BlockingPool& pool, std::shared_ptr<EventEmitter> events,
                               std::optional<std::filesystem::path> app_data_override)
    : state_(state), pool_(pool), events_(std::move(events)), app_data_override_(std::move(app_data_override)) {
  // A null emitter is replaced by one that does nothing, so events() never dereferences null.
  if (!events_) events_ = std::make_shared<NullEventEmitter>();
}

CommandContext::CommandContext(AppState& state, BlockingPool& pool, std::shared_ptr<EventEmitter> events,
                               AppDataResolver app_data_resolver)
    : state_(state), pool_(pool), events_(std::move(events)), app_data_resolver_(std::move(app_data_resolver)) {
  if (!events_) events_ = std::make_shared<NullEventEmitter>();
}

std::expected<std::filesystem::path, cache::manifest::ManifestError> CommandContext::app_data_dir() const {
  // The order is override, then a non-empty resolver, then the platform folder. The first
  // constructor leaves the resolver empty, and the second leaves the override empty.
  if (app_data_override_) return *app_data_override_;
  if (app_data_resolver_) return app_data_resolver_();
  return cache::manifest::app_data_dir();
}

}  // namespace lumivar::lib
