// Inbox burst benchmark: an editor's plugin writes a batch of edited JPEGs into an engagement's
// inbox folder at once, with the inbox watcher running and the real stability wait. Reports how
// long until every file has been taken back (copied, recorded in the manifest, edited variants
// rendered), next to the stability wait itself and to the same per-file work done alone.
//
//   bench_edit_bridge_inbox [--photos N] [--width PX] [--workdir DIR]
//
// The edited files are made from a natural photograph shipped by Debian (mate-backgrounds;
// install with `scripts/install-deps.sh --bench`), scaled to PX pixels wide (default 3000), JPEG
// quality 90. LUMIVAR_TIMING=1 adds the stage times of the reattach.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <vips/vips.h>

#include "cache/manifest/manifest.h"
#include "file_hash/file_hash.h"
#include "imaging/edit_bridge/stability.h"
#include "imaging/edit_bridge/watcher.h"
#include "imaging/image_library/image_library.h"
#include "imaging/media/variants.h"
#include "imaging/timing/timing.h"
#include "json/strict_json.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "lib/event_emitter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhotograph = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";
// Names both the inbox subfolder the burst is written into and the manifest session seeded below,
// so each written file lands in the folder of the engagement that holds its row.
constexpr std::string_view kEngagement = "bench";

// Counts the photos reported "reattached" and wakes the waiter. Thread-safe.
class ReattachCounter final : public lumivar::lib::EventEmitter {
 public:
  // Ignores every other event name. Each inbox event stamps `first_event_` if it is unset and
  // wakes the waiter, but only a `"reattached"` kind adds to the count.
  std::expected<void, std::string> emit(std::string_view name,
                                        std::string_view payload_json) override {
    if (name != "bridge-inbox-event") return {};
    const auto payload = lumivar::json::Json::parse(payload_json);
    std::scoped_lock lock(mutex_);
    // The first inbox event of any kind sets this, not only a reattach, so it marks when the
    // watcher first took up a file.
    if (!first_event_) first_event_ = Clock::now();
    // A set, so a photo reported reattached more than once counts once toward the total.
    if (payload["kind"] == "reattached") reattached_.insert(payload["photoId"].get<std::string>());
    changed_.notify_all();
    return {};
  }
  // The instant of the first inbox event; false when not all `photos` came within the timeout.
  bool wait_for(size_t photos, Clock::time_point& first_event) {
    // The predicate is checked under the lock before sleeping, so reattaches that arrived before
    // this call still count. It also absorbs spurious wakeups. The wait gives up after 10 minutes.
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_for(lock, std::chrono::minutes(10),
                                       [&] { return reattached_.size() >= photos; });
    // With no event at all, the instant falls back to now, which makes the "first file" figure
    // equal the whole wait.
    first_event = first_event_.value_or(Clock::now());
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> reattached_;
  std::optional<Clock::time_point> first_event_;
};

// Encodes one JPEG in memory; every file of the burst gets these same bytes. The scale is the
// target width over the source width: a 6000-pixel source with the default 3000 gives 0.5.
std::string edited_jpeg(int width) {
  VipsImage* source = vips_image_new_from_file(kPhotograph, nullptr);
  if (source == nullptr) {
    fmt::print(stderr,
               "cannot read {} (install mate-backgrounds: scripts/install-deps.sh --bench)\n",
               kPhotograph);
    std::exit(1);
  }
  VipsImage* scaled = nullptr;
  if (vips_resize(source, &scaled, static_cast<double>(width) / vips_image_get_width(source),
                  nullptr) != 0) {
    std::exit(1);
  }
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_jpegsave_buffer(scaled, &buffer, &length, "Q", 90, nullptr) != 0) std::exit(1);
  std::string bytes(static_cast<const char*>(buffer), length);
  // The buffer from `vips_jpegsave_buffer` belongs to the caller and is freed with `g_free` once
  // copied into the string.
  g_free(buffer);
  g_object_unref(scaled);
  g_object_unref(source);
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  // `fclose` is checked too, because buffered data may only fail to reach the file when it is
  // closed.
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    fmt::print(stderr, "cannot write {}\n", path.string());
    std::exit(1);
  }
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  lumivar::imaging::image_library::start();
  int photos = 300;
  int width = 3000;
  fs::path workdir = fs::temp_directory_path() / "lumivar-bench-edit-bridge";
  // Unknown arguments, and a flag given last without its value, are skipped without a message.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc)
      photos = std::stoi(argv[++i]);
    else if (a == "--width" && i + 1 < argc)
      width = std::stoi(argv[++i]);
    else if (a == "--workdir" && i + 1 < argc)
      workdir = argv[++i];
  }
  // Clears the previous run's folder so the manifest and inbox start empty.
  fs::remove_all(workdir);
  const fs::path app = workdir / "app";
  const fs::path inbox = app / "edit-bridge" / "inbox" / std::string(kEngagement);
  fs::create_directories(inbox);

  fmt::print("preparing {} edited JPEGs {} px wide and the engagement ...\n", photos, width);
  const std::string bytes = edited_jpeg(width);
  {
    // The block closes this manifest handle before the watcher starts.
    auto manifest = lumivar::cache::manifest::create_session_manifest(app, kEngagement);
    if (!manifest) return 1;
    for (int i = 0; i < photos; ++i) {
      lumivar::cache::manifest::NewPhoto row;
      // Zero-padded to 64 hex digits: i = 5 gives 63 zeros then `5`.
      row.id = fmt::format("{:064x}", i);  // photo ids are content digests
      row.engagement_id = std::string(kEngagement);
      row.staging_path = fmt::format("/staging/IMG_{:04}.CR3", i);
      row.capture_time = "2025-05-14T09:00:00+00:00";
      row.exif_json = "{}";
      // Each row is marked as exported for the editor, with export name `EDIT_NNNN`. This is the
      // same stem as the file written for it into the inbox below.
      if (!manifest->insert_photo(row) ||
          !manifest->set_photo_status(row.id,
                                      lumivar::cache::manifest::PhotoStatus::ExportedForEditor) ||
          !manifest->set_export_filename(row.id, fmt::format("EDIT_{:04}", i))) {
        return 1;
      }
    }
  }

  lumivar::lib::AppState state;
  lumivar::lib::BlockingPool pool;
  auto counter = std::make_shared<ReattachCounter>();
  lumivar::lib::CommandContext context(state, pool, counter, app);
  if (auto started = lumivar::imaging::edit_bridge::start_inbox_watcher(
          context, (app / "edit-bridge/inbox").string());
      !started) {
    fmt::print(stderr, "watcher: {}\n", started.error().message);
    return 1;
  }

  // Flushes the writes made during setup so their writeback does not fall inside the timed burst.
  sync();
  const auto start = Clock::now();
  for (int i = 0; i < photos; ++i) write_bytes(inbox / fmt::format("EDIT_{:04}.jpg", i), bytes);
  const auto written = Clock::now();
  Clock::time_point first_event;
  // Returns false only on the 10-minute timeout. `done` is taken after the wait returns, so it
  // includes the time to wake up.
  if (!counter->wait_for(static_cast<size_t>(photos), first_event)) {
    fmt::print(stderr, "not every file was taken back\n");
    return 1;
  }
  const auto done = Clock::now();
  // The watcher is taken out of the app state and stopped, so it no longer runs while the floor is
  // measured.
  if (auto watcher = state.inbox_watcher().take()) watcher->stop();

  // The floor: the same work on each file (hash, copy, edited variants) without watcher, stability
  // wait or manifest, on the same data-parallel pool.
  const fs::path floor_dir = workdir / "floor";
  fs::create_directories(floor_dir / "thumbnails");
  fs::create_directories(floor_dir / "previews");
  sync();
  const auto floor_start = Clock::now();
  // Written from several pool threads, hence atomic; any failed file fails the whole run after the
  // loop.
  std::atomic<bool> floor_ok{true};
  tbb::parallel_for(0, photos, [&](int i) {
    const fs::path from = inbox / fmt::format("EDIT_{:04}.jpg", i);
    const fs::path to = floor_dir / from.filename();
    std::error_code ec;
    // The source is hashed as the watcher would, and the copy is hashed again to name its
    // variants. `copy_file` reports failure through `ec` rather than throwing.
    if (!lumivar::file_hash::sha256_file(from) || !fs::copy_file(from, to, ec)) floor_ok = false;
    auto sha = lumivar::file_hash::sha256_file(to);
    if (!sha || !lumivar::imaging::media::render_variants(to, *sha, floor_dir / "thumbnails",
                                                          floor_dir / "previews")) {
      floor_ok = false;
    }
  });
  const double floor_s = seconds_between(floor_start, Clock::now());
  if (!floor_ok) return 1;

  // One stability poll interval. The last line multiplies it by the file count: with a 2 s
  // interval and 300 files, that is 600 s.
  const double wait_s =
      std::chrono::duration<double>(lumivar::imaging::edit_bridge::STABILITY_POLL_INTERVAL).count();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Counts only the processors this process may run on, not every processor of the machine.
  sched_getaffinity(0, sizeof cpus, &cpus);
  fmt::print("files: {} x {:.0f} KiB, processors: {}\n", photos, bytes.size() / 1024.0,
             CPU_COUNT(&cpus));
  fmt::print("writing the burst:           {:.2f} s\n", seconds_between(start, written));
  fmt::print("first file taken up after:   {:.2f} s (one stability wait is {:.2f} s)\n",
             seconds_between(start, first_event), wait_s);
  fmt::print(
      "whole burst taken back in:   {:.2f} s after the last write ({:.2f} s from the first)\n",
      seconds_between(written, done), seconds_between(start, done));
  fmt::print("the same work alone:         {:.2f} s (hash, copy, edited variants; no manifest)\n",
             floor_s);
  fmt::print("one wait per file would be:  {:.1f} s\n", photos * wait_s);
  if (lumivar::imaging::timing::timing_enabled()) {
    for (const auto& line : lumivar::imaging::timing::timing_summary_lines(
             lumivar::imaging::timing::timings().snapshot())) {
      fmt::print("{}\n", line);
    }
  }
  // Reached only on success; every early return leaves the work folder in place.
  fs::remove_all(workdir);
  return 0;
}
