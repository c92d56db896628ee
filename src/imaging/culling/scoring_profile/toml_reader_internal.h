// The strict reader of a scoring profile document: TOML text to TomlProfileFile, without
// validation. Keeps toml++ out of every header.
//
// Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "imaging/culling/scoring_profile/scoring_profile.h"
#include "text/quoted_text.h"

namespace lumivar::imaging::culling::scoring_profile::detail {

// Reads `text` into a profile, walking every table in the order of the text and stopping at the
// first fault: TOML syntax, an unknown key (the message lists the allowed keys in declaration
// order), a missing required key, a value of the wrong kind, an array too short for a
// positional table. Where the place of the fault is known the message is
//   TOML parse error at line L, column C
//     |
//   L | <source line>
//     |    ^^^
//   <description>
// and otherwise the description alone.
struct DocumentError {
  std::string message;
  size_t line = 0;  // 1-based; 0 when the place is not known
  size_t column = 0;
};

std::expected<TomlProfileFile, DocumentError> read_profile_document(std::string_view text);

using text::quoted_text;

}  // namespace lumivar::imaging::culling::scoring_profile::detail
