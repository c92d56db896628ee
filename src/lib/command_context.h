// CommandContext: what every command body and background task reaches the program through —
// the application state, the blocking pool, the event emitter, the app data folder and the
// managed states that start-up registers (run marker, calendar integration, ...). It stands for
// the application handle: one context lives for the whole program and is shared by reference.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "cache/manifest/error.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/event_emitter.h"

namespace lumivar::commands::ipc_path {
class AssetScope;
}

namespace lumivar::lib {

// The text that rejects an invoke before its body runs (unknown command, bad arguments, missing
// state). It reaches the front end as a plain string, not as a CommandError.
struct InvokeRejection {
  std::string text;
  friend bool operator==(const InvokeRejection&, const InvokeRejection&) = default;
};

// "state not managed for field `state` on command `{}`".
InvokeRejection missing_state_rejection(std::string_view command);

// Registration (set_asset_scope, manage) happens at start-up before the first command is
// dispatched; afterwards the context is only read, and every accessor is safe from any thread.
// Thread-safe after start-up.
class CommandContext {
 public:
  // How the app data folder is found; errors: AppDataDirUnavailable carrying the reason.
  using AppDataResolver = std::function<std::expected<std::filesystem::path, cache::manifest::ManifestError>()>;

  // `state`, `pool` and the asset scope must outlive the context. The emitter is shared with
  // every progress sink so that a sink held by a background task keeps it alive.
  // `app_data_override`, when given, replaces the platform's app data folder (tests, the
  // command driver).
  CommandContext(AppState& state, BlockingPool& pool, std::shared_ptr<EventEmitter> events,
                 std::optional<std::filesystem::path> app_data_override = std::nullopt);
  // As above with a resolver of the caller's in place of the platform's (tests that need the
  // folder to be unresolvable).
  CommandContext(AppState& state, BlockingPool& pool, std::shared_ptr<EventEmitter> events,
                 AppDataResolver app_data_resolver);
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  AppState& app_state() const { return state_; }
  BlockingPool& pool() const { return pool_; }
  EventEmitter& events() const { return *events_; }
  const std::shared_ptr<EventEmitter>& shared_events() const { return events_; }

  // The app data folder: the override, else the resolver, else cache::manifest::app_data_dir(); also the app
  // local data folder on this platform. Errors: AppDataDirUnavailable carrying the resolver's
  // text.
  std::expected<std::filesystem::path, cache::manifest::ManifestError> app_data_dir() const;

  // The web view's asset-protocol scope; null where there is no web view.
  commands::ipc_path::AssetScope* asset_scope() const { return asset_scope_; }
  void set_asset_scope(commands::ipc_path::AssetScope* scope) { asset_scope_ = scope; }

  // Registers a managed state of type T (one per type; a second registration replaces it).
  template <class T>
  void manage(std::unique_ptr<T> state) {
    ManagedPtr owned(state.release(), [](void* p) { delete static_cast<T*>(p); });
    managed_.insert_or_assign(std::type_index(typeid(T)), std::move(owned));
  }

  // The managed state of type T, or null when none was registered.
  template <class T>
  T* managed() const {
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // As managed(), but a missing state is the rejection that names `command`.
  template <class T>
  std::expected<T*, InvokeRejection> require_managed(std::string_view command) const {
    if (T* state = managed<T>()) return state;
    return std::unexpected(missing_state_rejection(command));
  }

 private:
  using ManagedPtr = std::unique_ptr<void, void (*)(void*)>;

  AppState& state_;
  BlockingPool& pool_;
  std::shared_ptr<EventEmitter> events_;
  const std::optional<std::filesystem::path> app_data_override_;
  const AppDataResolver app_data_resolver_;
  commands::ipc_path::AssetScope* asset_scope_ = nullptr;
  std::unordered_map<std::type_index, ManagedPtr> managed_;
};

}  // namespace lumivar::lib
