/*
 * Drives run_ingest_with_for_testing with in-memory per-file steps over card paths that are never
 * read, so only the runner's bookkeeping is exercised: duplicate and failure counts, progress
 * events, cancellation, exceptions thrown by a step, and serial work when no worker pool can be
 * built. Each test builds a Fixture whose temporary session manifest and recording emitter capture
 * what the run wrote. Photo ids come from file stems, which is how duplicates are made. Most cases
 * run with two worker counts and expect the same tally. The last test pins the worker-count
 * formula.
 */
#include "imaging/ingest/runner.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "json/strict_json.h"
#include "lib/event_emit.h"
#include "support/captured_log.h"
#include "support/recording_event_emitter.h"
#include "support/test_environment.h"

namespace lumivar::imaging::ingest {
namespace {

using cache::manifest::NewPhoto;

// Builds the record a step returns for a file. The id is the stem left-padded with '0' to 64
// characters, so file2.jpg gives 59 zeros then "file2" whatever its folder or extension. The other
// fields are fixed placeholders.
NewPhoto photo_for(const std::filesystem::path& file) {
  NewPhoto p;
  // Files named dupN share their content (and id) with fileN.
  std::string stem = file.stem().string();
  if (stem.starts_with("dup")) stem = "file" + stem.substr(3);
  p.id = std::string(64 - stem.size(), '0') + stem;
  p.engagement_id = "eng-1";
  p.staging_path = file.string();
  p.thumbnail_path = "t";
  p.preview_path = "p";
  p.capture_time = "2025-03-14T09:26:53Z";
  p.exif_json = "{}";
  return p;
}

// Members are initialised in declaration order, so root must precede manifest, which lives under
// root's path, and events must precede sink, which sends to it.
struct Fixture {
  testing::TempDir root;
  std::shared_ptr<testing::RecordingEventEmitter> events = std::make_shared<testing::RecordingEventEmitter>();
  lib::ProgressSink sink{events, lib::UiEventKind::IngestProgress};
  cache::manifest::Manifest manifest = *cache::manifest::create_session_manifest(root.path(), "eng-1");
  IngestRunContext context{"eng-1", {}, {}, {}, std::nullopt};

  // Parses every recorded payload and checks along the way that each event is an ingest-progress
  // one.
  std::vector<json::Json> payloads() const {
    std::vector<json::Json> out;
    for (const auto& e : events->events()) {
      EXPECT_EQ(e.name, "ingest-progress");
      out.push_back(json::Json::parse(e.payload_json));
    }
    return out;
  }
};

// The steps below work from the path alone, so these files need not exist.
std::vector<std::filesystem::path> paths(std::initializer_list<const char*> names) {
  std::vector<std::filesystem::path> out;
  for (const char* n : names) out.emplace_back(std::string("/card/DCIM/") + n + ".jpg");
  return out;
}

TEST(RunIngest, CountsDuplicatesAndFailuresAndReportsEveryFile) {
  // Worker counts 0 and 3 must give the same tally, events and manifest rows.
  for (unsigned workers : {0u, 3u}) {
    Fixture f;
    // file1 is already recorded, so the run skips it, and dup2 repeats file2 within the run. With
    // bad failing, that leaves 2 indexed, 2 skipped and 1 failure.
    ASSERT_TRUE(f.manifest.insert_photo(photo_for("/old/file1.jpg")).has_value());
    const PerFileStep step = [](const std::filesystem::path& file, const IngestRunContext&) -> PerFileResult {
      if (file.stem() == "bad") return IngestFailure{"bad.jpg", "copy failed: boom", std::nullopt};
      return photo_for(file);
    };
    std::atomic<bool> cancel{false};
    const auto files = paths({"file1", "file2", "dup2", "bad", "file3"});
    IngestTally tally = run_ingest_with_for_testing(step, workers, f.sink, cancel, f.manifest, files, "/staging", f.context);

    EXPECT_EQ(tally.indexed, 2u) << workers;
    EXPECT_EQ(tally.skipped_duplicates, 2u);
    ASSERT_EQ(tally.failures.size(), 1u);
    EXPECT_EQ(tally.failures[0].reason, "copy failed: boom");
    EXPECT_EQ(std::set<std::string>(tally.new_photo_ids.begin(), tally.new_photo_ids.end()),
              (std::set<std::string>{photo_for("file2.jpg").id, photo_for("file3.jpg").id}));

    const auto events = f.payloads();
    ASSERT_EQ(events.size(), 6u);
    // The payload is compared after parse and dump, so only its values matter, not the order of
    // its keys.
    EXPECT_EQ(events[0].dump(), R"({"current":0,"filename":"","stage":"indexing","total":5})");
    // Workers may finish in any order, so the done events are checked as a set of counters 1 to 5:
    // one per file, duplicates and the failure included.
    std::set<uint64_t> currents;
    for (size_t i = 1; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["stage"], "done");
      EXPECT_EQ(events[i]["total"], 5);
      currents.insert(events[i]["current"].get<uint64_t>());
    }
    EXPECT_EQ(currents, (std::set<uint64_t>{1, 2, 3, 4, 5}));
    // The old file1 row plus file2 and file3.
    EXPECT_EQ(f.manifest.list_by_engagement("eng-1")->size(), 3u);
  }
}

TEST(RunIngest, EmptyListSendsOnlyTheFirstEvent) {
  Fixture f;
  std::atomic<bool> cancel{false};
  // An empty list still sends the indexing event, with total 0, and nothing else.
  auto tally = run_ingest_with_for_testing(PerFileStep([](const std::filesystem::path& p, const IngestRunContext&) -> PerFileResult { return photo_for(p); }), 2, f.sink, cancel, f.manifest, {}, "/s", f.context);
  EXPECT_EQ(tally.indexed, 0u);
  ASSERT_EQ(f.events->events().size(), 1u);
  // The raw payload text is compared here, which pins the emitted key order: current, total,
  // filename, stage.
  EXPECT_EQ(f.events->events()[0].payload_json, R"({"current":0,"total":0,"filename":"","stage":"indexing"})");
}

TEST(RunIngest, CancelStopsBeforeTheNextFileAndKeepsWhatWasRecorded) {
  for (unsigned workers : {0u, 1u}) {
    Fixture f;
    std::atomic<bool> cancel{false};
    // The step itself raises the flag after its second file, as cancel_upload would mid-run.
    int calls = 0;
    const PerFileStep step = [&](const std::filesystem::path& file, const IngestRunContext&) -> PerFileResult {
      // The step raises the flag on its second call.
      if (++calls == 2) cancel.store(true);
      return photo_for(file);
    };
    const auto files = paths({"file1", "file2", "file3", "file4"});
    auto tally = run_ingest_with_for_testing(step, workers, f.sink, cancel, f.manifest, files, "/s", f.context);
    // The flag is checked before each further file starts, so file3 and file4 never reach the
    // step. The two files already done stay counted and reported.
    EXPECT_EQ(calls, 2) << workers;
    EXPECT_EQ(tally.indexed, 2u);
    EXPECT_EQ(f.events->events().size(), 3u);  // indexing + two done
  }
}

TEST(RunIngest, AThrowingStepIsReportedAsAFailureOfThatFile) {
  Fixture f;
  std::atomic<bool> cancel{false};
  const PerFileStep step = [](const std::filesystem::path& file, const IngestRunContext&) -> PerFileResult {
    if (file.stem() == "file2") throw std::runtime_error("decoder exploded");
    return photo_for(file);
  };
  auto tally = run_ingest_with_for_testing(step, 2, f.sink, cancel, f.manifest, paths({"file1", "file2", "file3"}),
                                           "/s", f.context);
  EXPECT_EQ(tally.indexed, 2u);
  ASSERT_EQ(tally.failures.size(), 1u);
  EXPECT_EQ(tally.failures[0].filename, "file2.jpg");
  // The exception's text is kept behind an "ingest aborted: " prefix and filed under the file's
  // name; the other two files still index.
  EXPECT_EQ(tally.failures[0].reason, "ingest aborted: decoder exploded");
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __asan_option_detect_stack_use_after_return;
#endif

// Leaves room in the address space for one more thread stack and a half, so that the first
// worker of a pool starts and the second cannot.
void limit_address_space_to_one_more_thread() {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer each new thread would also map a fake stack as large as its own, and
  // a failed mapping ends the process instead of failing the thread's start.
  __asan_option_detect_stack_use_after_return = 0;
#endif
  pthread_attr_t attr;
  size_t stack = 0;
  pthread_getattr_default_np(&attr);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  // The current mapped size (first statm field, in pages) times the page size, plus one and a half
  // default stacks. For example, with an 8 MiB stack the limit is the current size plus 12 MiB:
  // room for one new thread but not two.
  const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + stack + stack / 2;
  // Soft and hard limits are equal, so the child cannot raise the limit again.
  const rlimit r{limit, limit};
  setrlimit(RLIMIT_AS, &r);
}

TEST(RunIngest, APoolThatCannotBeBuiltFallsBackToSerialWork) {
  // The threadsafe style runs the body in a freshly started child, so the address-space limit and
  // the sanitizer switch affect only that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means no "ingest worker pool" message was logged under imaging::ingest. Code 3
  // means serial work ran but did not index all three files. Code 0 means both checks held.
  EXPECT_EXIT(
      {
        Fixture f;
        testing::CapturedLog log;
        std::atomic<bool> cancel{false};
        const PerFileStep step = [](const std::filesystem::path& file, const IngestRunContext&) -> PerFileResult {
          return photo_for(file);
        };
        const auto files = paths({"file1", "file2", "file3"});
        limit_address_space_to_one_more_thread();
        const auto tally = run_ingest_with_for_testing(step, 4, f.sink, cancel, f.manifest, files, "/s", f.context);
        bool fell_back = false;
        for (const auto& m : log.messages("imaging::ingest")) fell_back |= m.starts_with("ingest worker pool");
        _exit(!fell_back ? 2 : tally.indexed == 3 && tally.new_photo_ids.size() == 3 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IngestWorkerCount, LeavesTwoProcessorsButKeepsTwoWorkers) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 3}, {8, 6}, {16, 14}};
  // The count is processors minus two but never below two: 5 gives 3 and 16 gives 14, while 0, 1
  // and 4 all give 2.
  for (auto [processors, want] : cases) EXPECT_EQ(ingest_worker_count(processors), want) << processors;
}

}  // namespace
}  // namespace lumivar::imaging::ingest
