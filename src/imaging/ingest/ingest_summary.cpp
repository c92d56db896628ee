/*
 * Serialises an IngestSummary to compact JSON, passing failure texts through to_valid_utf8 and
 * writing the failure count beside the list.
 */
#include "imaging/ingest/ingest_summary.h"

#include "json/strict_json.h"

namespace lumivar::imaging::ingest {

std::string IngestSummary::to_json_text() const {
  json::OrderedJson o;
  o["indexed"] = indexed;
  o["skippedDuplicates"] = skipped_duplicates;
  o["failed"] = failures.size();
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& f : failures) {
    json::OrderedJson entry;
    entry["filename"] = json::to_valid_utf8(f.filename);
    entry["reason"] = json::to_valid_utf8(f.reason);
    if (f.code) entry["code"] = lib::command_error_code_wire(*f.code);
    list.push_back(std::move(entry));
  }
  o["failures"] = std::move(list);
  // The stored bucketing text is parsed back so it nests as JSON rather than as a string; with
  // none, the key holds null.
  o["bucketing"] = bucketing_json ? json::OrderedJson::parse(*bucketing_json) : json::OrderedJson(nullptr);
  return json::dump_compact(o);
}

}  // namespace lumivar::imaging::ingest
