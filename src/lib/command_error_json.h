// The JSON form of a CommandError as an output value, for code that builds larger JSON answers.
#pragma once

#include "json/strict_json.h"
#include "lib/command_error.h"

namespace lumivar::lib {

// {"code", "message"} then, only when present, "paths", "requiredBytes", "availableBytes".
// The message is redacted while it is written (serialize_command_error).
json::OrderedJson serialize_command_error(const CommandError& error);

}  // namespace lumivar::lib
