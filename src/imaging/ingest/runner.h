// The ingest run: processes the ordered file list of one ingest on a worker pool of its own
// while the calling thread alone writes the manifest. Each worker runs the per-file step (copy or
// reference) and sends its result to the writer; a photo whose content is already in the
// manifest counts as a skipped duplicate. Progress goes out as "ingest-progress"; the
// engagement's cancel flag stops the run before the next file.
//
// run_ingest must be called on the thread that owns the manifest.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache/manifest/manifest.h"
#include "imaging/ingest/ingest_summary.h"
#include "imaging/ingest/per_file_ingest.h"

namespace lumivar::lib {
class ProgressSink;
}

namespace lumivar::imaging::ingest {

enum class RunMode : uint8_t { Copy, Reference };

// What run_ingest returns. Value type.
struct IngestTally {
  std::vector<IngestFailure> failures;  // in the order the writer received them
  std::vector<std::string> new_photo_ids;  // in insertion order
  uint64_t indexed = 0;
  uint64_t skipped_duplicates = 0;
};

// The per-file step: copy_ingest_one or reference_ingest_one, replaceable in tests.
using PerFileStep = std::function<PerFileResult(const std::filesystem::path&, const IngestRunContext&)>;

// max(logical processors - 2, 2), the processor count coming from `processors` (0: unknown,
// counted as 2).
unsigned ingest_worker_count(unsigned processors);

// Runs the ingest. `folder_text` (staging folder in copy mode, source folder in reference mode)
// names the run in the log and in the timing record (whose subject is "-" when the path is not
// valid UTF-8). Never fails: problems of single files are failures in the tally; a cancelled run
// returns what it recorded.
IngestTally run_ingest(RunMode mode, const lib::ProgressSink& sink, const std::atomic<bool>& cancel,
                       cache::manifest::Manifest& manifest, const std::vector<std::filesystem::path>& files,
                       const std::string& folder_text, const IngestRunContext& context);

// As run_ingest with an explicit per-file step and worker count (0: serial on the calling
// thread). For tests.
IngestTally run_ingest_with_for_testing(const PerFileStep& step, unsigned workers, const lib::ProgressSink& sink,
                                        const std::atomic<bool>& cancel, cache::manifest::Manifest& manifest,
                                        const std::vector<std::filesystem::path>& files,
                                        const std::string& folder_text, const IngestRunContext& context);

// The single-writer step: inserts a new photo (counting a constraint violation as a duplicate)
// or records a failure.
void record_ingest_result(cache::manifest::Manifest& manifest, PerFileResult result, IngestTally& tally);

}  // namespace lumivar::imaging::ingest
