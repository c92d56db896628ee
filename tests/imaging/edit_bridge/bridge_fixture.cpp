/*
 * Implements the edit-bridge test helpers. An emitter stores each event under a mutex and signals
 * a condition variable, so a test can block until the payloads it expects arrive. BridgeApp builds
 * the pool, emitter, command context and command table over a temporary app data folder. Its
 * invoke turns the callback-based dispatch into a blocking call, and its destructor tears the
 * pieces down in dependency order. FileSizeLimit swaps the process-wide size limit and SIGXFSZ
 * handling in its constructor and restores both in its destructor.
 */
#include "bridge_fixture.h"

#include <future>

#include <gtest/gtest.h>

#include "../media/media_fixture.h"
#include "lib/command_table.h"
#include "support/run_program.h"

namespace lumivar::testing {

namespace fs = std::filesystem;
using cache::manifest::Manifest;

std::expected<void, std::string> WaitingEmitter::emit(std::string_view name,
                                                      std::string_view payload_json) {
  {
    // The lock covers only the append. Notifying after it is released keeps woken waiters from
    // immediately blocking on the mutex.
    std::scoped_lock lock(mutex_);
    events_.push_back(RecordedEvent{std::string(name), std::string(payload_json)});
  }
  changed_.notify_all();
  return {};
}

std::vector<json::Json> WaitingEmitter::payloads(std::string_view name) const {
  std::scoped_lock lock(mutex_);
  std::vector<json::Json> out;
  for (const auto& e : events_) {
    // Payloads are parsed on each call, so every caller gets its own Json values in emission
    // order.
    if (e.name == name) out.push_back(json::Json::parse(e.payload_json));
  }
  return out;
}

bool WaitingEmitter::wait_for(std::string_view name,
                              const std::function<bool(const std::vector<json::Json>&)>& done,
                              std::chrono::milliseconds timeout) const {
  // The deadline is fixed once, so wakeups for unrelated events don't stretch the total wait past
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The matching list is rebuilt under the lock on each pass, so done always sees every event of
    // that name emitted so far.
    std::vector<json::Json> matching;
    for (const auto& e : events_) {
      if (e.name == name) matching.push_back(json::Json::parse(e.payload_json));
    }
    // The check runs before the first wait, so events emitted before wait_for was called can
    // satisfy it without a further notification.
    if (done(matching)) return true;
    // wait_until releases the lock while blocked and retakes it on waking. A timeout returns false
    // without checking done again.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

// Members initialise in declaration order: dir_ before app_data_, and state_, pool_ and events_
// before context_, which is built from all of them.
BridgeApp::BridgeApp()
    : app_data_(dir_ / "app"),
      pool_(std::make_unique<lib::BlockingPool>()),
      events_(std::make_shared<WaitingEmitter>()),
      context_(std::make_unique<lib::CommandContext>(state_, *pool_, events_, app_data_)),
      registry_(lib::build_command_table()) {
  // The app data folder has to exist before any command writes manifests or config into it.
  fs::create_directories(app_data_);
}

BridgeApp::~BridgeApp() {
  // The watcher's threads and jobs use the context's emitter and folders: stop it first.
  if (auto watcher = state_.inbox_watcher().take()) watcher->stop();
  // The context is reset before the pool it was built from. The TempDir member is destroyed last,
  // after both.
  context_.reset();
  pool_.reset();
}

lib::CommandAnswer BridgeApp::invoke(std::string_view command, const json::Json& args) {
  // The answer arrives through a callback. The promise carries it back, and get() blocks until the
  // callback has run, so the captured reference to done stays valid.
  std::promise<lib::CommandAnswer> done;
  lib::dispatch_command(registry_, *context_, command, lib::InvokePayload::json_text(args.dump()),
                        [&](lib::CommandAnswer a) { done.set_value(std::move(a)); });
  return done.get_future().get();
}

fs::path BridgeApp::outbox_root() const {
  // The folder is created on every call, so tests can write into it right away. Repeat calls leave
  // an existing folder as it is.
  const fs::path root = app_data_ / "edit-bridge" / "outbox";
  fs::create_directories(root);
  return root;
}

fs::path BridgeApp::inbox_root() const {
  const fs::path root = app_data_ / "edit-bridge" / "inbox";
  fs::create_directories(root);
  return root;
}

void BridgeApp::seed(const std::string& engagement_id, const std::vector<SeedPhoto>& photos) {
  auto manifest = cache::manifest::create_session_manifest(app_data_, engagement_id);
  ASSERT_TRUE(manifest) << manifest.error().message();
  for (const SeedPhoto& p : photos) {
    cache::manifest::NewPhoto row;
    row.id = p.id;
    row.engagement_id = engagement_id;
    row.staging_path = p.staging_path.string();
    row.capture_time = p.capture_time;
    row.camera_serial = p.camera_serial;
    // Every seeded row gets an empty EXIF object and a cull score of 0.5. Only decision, rating,
    // status and export filename vary from photo to photo.
    row.exif_json = "{}";
    ASSERT_TRUE(manifest->insert_photo(row));
    ASSERT_TRUE(manifest->set_cull_verdict(p.id, 0.5, p.decision, p.rating, std::nullopt));
    ASSERT_TRUE(manifest->set_photo_status(p.id, p.status));
    if (p.export_filename) {
      ASSERT_TRUE(manifest->set_export_filename(p.id, *p.export_filename));
    }
  }
}

Manifest BridgeApp::open(const std::string& engagement_id) const {
  // The manifest lives at sessions/<engagement>/manifest.sqlite under app data, the file seed
  // created.
  auto manifest = Manifest::open(app_data_ / "sessions" / engagement_id / "manifest.sqlite");
  EXPECT_TRUE(manifest) << manifest.error().message();
  return std::move(*manifest);
}

cache::manifest::PhotoRow BridgeApp::photo(const std::string& engagement_id,
                                           const std::string& id) const {
  auto manifest = open(engagement_id);
  auto row = manifest.get_photo(id);
  // get_photo wraps an optional row in a result, so both layers must hold a value. Otherwise a
  // default PhotoRow is returned, and the test continues past the recorded failure.
  EXPECT_TRUE(row && *row) << id;
  return row && *row ? **row : cache::manifest::PhotoRow{};
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  // SIGXFSZ is ignored first, so a write past the limit fails with an error instead of ending the
  // process. The old action is saved for the destructor.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &previous_action_), 0);
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit_), 0);
  rlimit limited = previous_limit_;
  // Only the soft limit changes. The hard limit keeps its old value, which lets the destructor
  // raise the soft limit back.
  limited.rlim_cur = bytes;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
}

FileSizeLimit::~FileSizeLimit() {
  // The limit is lifted before SIGXFSZ handling is restored, so no write in between can raise the
  // signal.
  setrlimit(RLIMIT_FSIZE, &previous_limit_);
  sigaction(SIGXFSZ, &previous_action_, nullptr);
}

json::Json exiftool_xmp(const fs::path& file) {
  const ProgramResult run =
      run_program({"/usr/bin/exiftool", "-j", "-G1", "-XMP:all", file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto parsed = json::Json::parse(run.out, nullptr, false);
  // Output that isn't a non-empty array yields an empty object, so a bad run shows up as failed
  // lookups rather than an indexing error.
  if (!parsed.is_array() || parsed.empty()) return json::Json::object();
  // ExifTool emits one array element per file, and only one file is read here.
  return parsed[0];
}

std::string small_jpeg(int width, int height) {
  return imaging::media::fixture::make_jpeg(width, height);
}

}  // namespace lumivar::testing
