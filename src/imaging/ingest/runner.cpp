/*
 * Drives one ingest run. The file list is handed out by index to a pool of worker threads, or
 * walked serially. Each file's per-file step result goes through an unbounded channel, and the
 * calling thread alone drains it into the manifest with record_ingest_result. Workers start only
 * once the whole pool exists, so if a thread cannot be created the pool is torn down unused and
 * the same list runs serially instead. Cancellation is polled before each file, progress is
 * emitted once per finished file, and the tally collects inserts, duplicates and failures in the
 * order the writer receives them.
 */
#include "imaging/ingest/runner.h"

#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "imaging/timing/timing.h"
#include "json/strict_json.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::ingest {
namespace {

constexpr std::string_view kTarget = "imaging::ingest";

// Progress payload. `current` counts finished files, so in a parallel run it follows completion
// order rather than the file's position in the list.
json::OrderedJson progress_json(uint64_t current, uint64_t total, std::string_view filename, std::string_view stage) {
  json::OrderedJson o;
  o["current"] = current;
  o["total"] = total;
  o["filename"] = std::string(filename);
  o["stage"] = std::string(stage);
  return o;
}

// Results travelling from the workers to the writer. Unbounded; senders never block.
// Thread-safe.
class ResultChannel {
 public:
  // The lock is released before notifying, so the woken writer does not at once block on the mutex
  // still held here.
  void send(PerFileResult result) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(result));
    }
    ready_.notify_one();
  }
  // Called by the last worker after its own final send, so every result is already queued by the
  // time closed_ becomes true.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next result; nothing once closed and drained.
  std::optional<PerFileResult> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // The queue can be empty here only once the channel is closed, so a result queued before close
    // is still delivered before the end-of-stream nullopt.
    if (queue_.empty()) return std::nullopt;
    PerFileResult r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PerFileResult> queue_;  // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
};

// Runs the step for one file; an exception becomes a failure of that file, so no file that was
// started goes unreported.
PerFileResult run_step(const PerFileStep& step, const std::filesystem::path& file, const IngestRunContext& context) {
  try {
    return step(file, context);
  } catch (const std::exception& e) {
    log::error(kTarget, fmt::format("ingest of {} aborted: {}", json::to_valid_utf8(file.string()), e.what()));
    // The failure is named by the file name alone, and the exception text goes into the reason, so
    // the writer records it like any other failed file.
    return IngestFailure{file_name_text(file), fmt::format("ingest aborted: {}", e.what()), std::nullopt};
  } catch (...) {
    log::error(kTarget, fmt::format("ingest of {} aborted", json::to_valid_utf8(file.string())));
    return IngestFailure{file_name_text(file), "ingest aborted: unknown error", std::nullopt};
  }
}

std::string progress_name(const std::filesystem::path& file) {
  // Empty for a path with no file name. Bytes that are not valid UTF-8 are replaced so the
  // progress JSON carries text.
  return file.has_filename() ? json::to_valid_utf8(file.filename().string()) : std::string();
}

void run_parallel(const PerFileStep& step, unsigned workers, const lib::ProgressSink& sink,
                  const std::atomic<bool>& cancel, cache::manifest::Manifest& manifest,
                  const std::vector<std::filesystem::path>& files, const IngestRunContext& context,
                  IngestTally& tally) {
  ResultChannel channel;
  // Shared cursor: each fetch_add hands out one index, so every file is claimed by exactly one
  // worker.
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> completed{0};
  // Counts live workers. The one that takes it from 1 to 0 closes the channel, which ends the
  // writer's receive loop.
  std::atomic<unsigned> running{workers};
  const uint64_t total = files.size();

  // Workers wait at the gate until the whole pool is up, so a pool that cannot be built has
  // processed nothing and the caller can run the list serially instead.
  enum class Gate : uint8_t { Wait, Go, Abort };
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  Gate gate = Gate::Wait;  // guarded by gate_mutex
  const auto open_gate = [&](Gate to) {
    {
      std::lock_guard lock(gate_mutex);
      gate = to;
    }
    gate_changed.notify_all();
  };

  std::vector<std::thread> pool;
  pool.reserve(workers);
  try {
    for (unsigned w = 0; w < workers; ++w) {
      pool.emplace_back([&, w] {
        {
          std::unique_lock lock(gate_mutex);
          gate_changed.wait(lock, [&] { return gate != Gate::Wait; });
          // Abort is set only when creating a thread threw. The workers already created then leave
          // without claiming any file or touching the counters.
          if (gate == Gate::Abort) return;
        }
        pthread_setname_np(pthread_self(), fmt::format("ingest-{}", w).c_str());
        // Once cancel is set, the remaining indices are still claimed but skipped, so the loop
        // soon runs out and the worker reaches the close countdown. Skipped files get no result
        // and no progress event.
        for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
          if (cancel.load()) continue;
          PerFileResult result = run_step(step, files[i], context);
          const uint64_t current = completed.fetch_add(1) + 1;
          sink.emit(progress_json(current, total, progress_name(files[i]), "done"));
          channel.send(std::move(result));
        }
        if (running.fetch_sub(1) == 1) channel.close();
      });
    }
  } catch (...) {
    // The parked threads must be released before joining, otherwise join would wait forever at the
    // gate. The exception is rethrown to run, which falls back to serial ingest on a system_error.
    open_gate(Gate::Abort);
    for (auto& t : pool) t.join();
    throw;
  }
  // Only now may workers take files. The calling thread becomes the writer and returns only after
  // the last worker has closed the channel and all threads are joined.
  open_gate(Gate::Go);
  while (auto result = channel.receive()) record_ingest_result(manifest, std::move(*result), tally);
  for (auto& t : pool) t.join();
}

void run_serial(const PerFileStep& step, const lib::ProgressSink& sink, const std::atomic<bool>& cancel,
                cache::manifest::Manifest& manifest, const std::vector<std::filesystem::path>& files,
                const IngestRunContext& context, IngestTally& tally) {
  auto timer = timing::start_timer("-", "ingest.pipeline_total");
  for (size_t i = 0; i < files.size(); ++i) {
    // Checked before each file, so a file already started always finishes and is recorded. The log
    // shows how far the run got, e.g. "ingest cancelled at 3 / 10".
    if (cancel.load()) {
      log::info(kTarget, fmt::format("ingest cancelled at {} / {}", i, files.size()));
      break;
    }
    PerFileResult result = run_step(step, files[i], context);
    sink.emit(progress_json(i + 1, files.size(), progress_name(files[i]), "done"));
    record_ingest_result(manifest, std::move(result), tally);
  }
}

IngestTally run(const PerFileStep& step, std::optional<unsigned> workers, const lib::ProgressSink& sink,
                const std::atomic<bool>& cancel, cache::manifest::Manifest& manifest,
                const std::vector<std::filesystem::path>& files, const std::string& folder_text,
                const IngestRunContext& context) {
  const std::string shown_folder = json::to_valid_utf8(folder_text);
  // The folder is the timing subject only when to_valid_utf8 leaves it unchanged, i.e. when it is
  // valid UTF-8; otherwise the subject is "-".
  auto timer = timing::start_timer(shown_folder == folder_text ? folder_text : "-", "ingest.pipeline_total");
  log::info(kTarget, fmt::format("ingesting {} files into {}", files.size(), shown_folder));
  // A zero-progress "indexing" event goes out even for an empty list, which then returns an empty
  // tally.
  sink.emit(progress_json(0, files.size(), "", "indexing"));
  IngestTally tally;
  if (files.empty()) return tally;

  // run_ingest always passes a count of at least 2. A count of 0, possible only through the test
  // seam, means serial on the calling thread.
  if (workers && *workers > 0) {
    try {
      run_parallel(step, *workers, sink, cancel, manifest, files, context, tally);
    } catch (const std::system_error& e) {
      // Threads could not be started: the same work, serially on this thread.
      log::warn(kTarget, fmt::format("ingest worker pool could not be built ({}); falling back to serial ingest",
                                     e.what()));
      run_serial(step, sink, cancel, manifest, files, context, tally);
    }
  } else {
    run_serial(step, sink, cancel, manifest, files, context, tally);
  }
  log::info(kTarget, fmt::format("ingest complete: {}/{} files registered ({} duplicate, {} failed)", tally.indexed,
                                 files.size(), tally.skipped_duplicates, tally.failures.size()));
  return tally;
}

// Logical processors this process may run on (its CPU affinity), 0 when unknown.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure this returns 0, which ingest_worker_count counts as 2 processors.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

// Leaves two processors free but never drops below 2 workers. 0 through 4 processors give 2, 5
// gives 3, and 16 gives 14.
unsigned ingest_worker_count(unsigned processors) {
  const unsigned n = processors == 0 ? 2 : processors;
  const unsigned less = n > 2 ? n - 2 : 0;
  return less < 3 ? 2 : less;
}

IngestTally run_ingest(RunMode mode, const lib::ProgressSink& sink, const std::atomic<bool>& cancel,
                       cache::manifest::Manifest& manifest, const std::vector<std::filesystem::path>& files,
                       const std::string& folder_text, const IngestRunContext& context) {
  const PerFileStep step = mode == RunMode::Copy ? PerFileStep(copy_ingest_one) : PerFileStep(reference_ingest_one);
  return run(step, ingest_worker_count(available_processors()), sink, cancel, manifest, files,
             folder_text, context);
}

IngestTally run_ingest_with_for_testing(const PerFileStep& step, unsigned workers, const lib::ProgressSink& sink,
                                        const std::atomic<bool>& cancel, cache::manifest::Manifest& manifest,
                                        const std::vector<std::filesystem::path>& files,
                                        const std::string& folder_text, const IngestRunContext& context) {
  return run(step, workers, sink, cancel, manifest, files, folder_text, context);
}

void record_ingest_result(cache::manifest::Manifest& manifest, PerFileResult result, IngestTally& tally) {
  // A failed file goes straight into the tally; only a built photo reaches the manifest.
  if (auto* failure = std::get_if<IngestFailure>(&result)) {
    tally.failures.push_back(std::move(*failure));
    return;
  }
  auto& photo = std::get<cache::manifest::NewPhoto>(result);
  std::expected<void, cache::manifest::ManifestError> inserted;
  // The insert is timed, keyed by the photo id, only when timing is on; otherwise it runs untimed.
  if (timing::timing_enabled()) {
    const auto start = std::chrono::steady_clock::now();
    inserted = manifest.insert_photo(photo);
    timing::record_timing(timing::timings(), photo.id, "ingest.manifest_insert",
                          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
  } else {
    inserted = manifest.insert_photo(photo);
  }
  if (inserted) {
    tally.new_photo_ids.push_back(photo.id);
    tally.indexed += 1;
    return;
  }
  const auto& error = inserted.error();
  // The low byte of an extended SQLite result code is its primary code, so any kind of constraint
  // violation on insert is counted as a skipped duplicate rather than a failure.
  if (error.kind == cache::manifest::ManifestErrorKind::Sqlite && (error.sqlite_code & 0xff) == SQLITE_CONSTRAINT) {
    log::info(kTarget, fmt::format("duplicate content skipped for {} ({})", photo.staging_path, photo.id));
    tally.skipped_duplicates += 1;
    return;
  }
  log::warn(kTarget,
            fmt::format("manifest insert failed for {} ({}): {}", photo.staging_path, photo.id, error.message()));
  // Any other insert error becomes a failure named by the staged file's name, with the manifest's
  // message in the reason.
  tally.failures.push_back(IngestFailure{file_name_text(std::filesystem::path(photo.staging_path)),
                                         fmt::format("manifest insert failed: {}", error.message()), std::nullopt});
}

}  // namespace lumivar::imaging::ingest
