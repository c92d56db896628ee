// Shared pieces of the edit-bridge tests: a program-like context over a temporary app data folder
// whose emitter lets a test wait for events, engagements seeded with photos in given states, and
// ExifTool as the independent reader of sidecars.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "cache/manifest/manifest.h"
#include "json/strict_json.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"
#include "lib/event_emit.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::testing {

// Records every event and wakes waiters. Thread-safe.
class WaitingEmitter final : public lib::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view name,
                                        std::string_view payload_json) override;
  // The payloads of the events called `name`, in order.
  std::vector<json::Json> payloads(std::string_view name) const;
  // Waits until `done(payloads(name))` holds; false after `timeout`.
  bool wait_for(std::string_view name,
                const std::function<bool(const std::vector<json::Json>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;  // guarded by mutex_
};

// A photo to seed; the defaults make a keeper that was ingested.
struct SeedPhoto {
  SeedPhoto(std::string photo_id, std::filesystem::path staging,
            std::string capture = "2024-05-01T10:00:00+00:00",
            cache::manifest::CullDecision cull = cache::manifest::CullDecision::Kept)
      : id(std::move(photo_id)),
        staging_path(std::move(staging)),
        capture_time(std::move(capture)),
        decision(cull) {}

  std::string id;
  std::filesystem::path staging_path;
  std::string capture_time;
  cache::manifest::CullDecision decision;
  cache::manifest::PhotoStatus status = cache::manifest::PhotoStatus::Ingested;
  std::optional<int64_t> rating = 5;
  std::optional<std::string> export_filename;
  std::optional<std::string> camera_serial;
};

// One program instance: state, pool, waiting emitter and the full command table, with the app data
// folder in a temporary directory.
class BridgeApp {
 public:
  BridgeApp();
  ~BridgeApp();

  const std::filesystem::path& app_data() const { return app_data_; }
  std::filesystem::path scratch() const { return dir_.path(); }
  lib::AppState& state() { return state_; }
  lib::CommandContext& context() { return *context_; }
  WaitingEmitter& events() { return *events_; }
  std::shared_ptr<WaitingEmitter> shared_events() const { return events_; }

  lib::CommandAnswer invoke(std::string_view command, const json::Json& args);

  // The default outbox and inbox folders (created).
  std::filesystem::path outbox_root() const;
  std::filesystem::path inbox_root() const;

  // Creates the engagement's manifest and inserts the photos.
  void seed(const std::string& engagement_id, const std::vector<SeedPhoto>& photos);
  cache::manifest::Manifest open(const std::string& engagement_id) const;
  cache::manifest::PhotoRow photo(const std::string& engagement_id, const std::string& id) const;

 private:
  TempDir dir_;
  std::filesystem::path app_data_;
  lib::AppState state_;
  std::unique_ptr<lib::BlockingPool> pool_;
  std::shared_ptr<WaitingEmitter> events_;
  std::unique_ptr<lib::CommandContext> context_;
  lib::CommandRegistry registry_;
};

// While it lives, no file of the process may grow beyond `bytes`: a write past the limit fails
// (EFBIG) part-way instead of raising SIGXFSZ. Process-wide; keep it around one call.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction previous_action_ {};
  rlimit previous_limit_{};
};

// ExifTool's reading of the XMP of `file`, grouped by family 1 ("XMP-xmp:Rating", ...).
json::Json exiftool_xmp(const std::filesystem::path& file);

// A small JPEG (left half red, right half blue).
std::string small_jpeg(int width = 64, int height = 48);

}  // namespace lumivar::testing
