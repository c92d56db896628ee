// The JSON forms of the photo record: the object the front end receives for a photo (30
// camelCase keys, always all present, in PhotoRow's field order) and the reader of a
// CullDecision argument.
#pragma once

#include <expected>

#include "cache/manifest/photo_record.h"
#include "json/strict_json.h"

namespace lumivar::cache::manifest {

// The photo as a JSON object. exif_json and face_signals_json go out as strings holding the
// stored text; a non-finite cull_score is null; invalid UTF-8 in any text is written as U+FFFD.
json::OrderedJson photo_row_to_json(const PhotoRow& row);

// Reads a CullDecision from JSON: exactly one of the four texts. Errors: "unknown variant `x`,
// expected one of `pending`, `kept`, `rejected`, `undecided`", or an invalid-type message.
std::expected<CullDecision, json::JsonError> cull_decision_from_json(const json::Json& value);

}  // namespace lumivar::cache::manifest
