// The result of an ingest command: IngestSummary with its IngestFailure entries, and the
// per-file result of the ingest step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cache/manifest/photo_record.h"
#include "lib/command_error.h"

namespace lumivar::imaging::ingest {

// One file that was not ingested. Value type; intentionally copyable.
struct IngestFailure {
  std::string filename;  // final component of the path as text (invalid UTF-8 replaced)
  std::string reason;
  std::optional<lib::CommandErrorCode> code;

  friend bool operator==(const IngestFailure&, const IngestFailure&) = default;
};

// What the ingest step makes of one file: a row to insert, or why not.
using PerFileResult = std::variant<cache::manifest::NewPhoto, IngestFailure>;

// The answer of ingest_from_sd_card and ingest_reference. Value type.
struct IngestSummary {
  uint64_t indexed = 0;
  uint64_t skipped_duplicates = 0;
  std::vector<IngestFailure> failures;
  // The bucketing pass's summary as JSON, or nothing (no new photo, or the pass failed).
  std::optional<std::string> bucketing_json;

  // {"indexed","skippedDuplicates","failed","failures","bucketing"}; a failure's "code" key is
  // present only when it has a code.
  std::string to_json_text() const;
};

}  // namespace lumivar::imaging::ingest
