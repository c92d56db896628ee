// ScoringProfileError: the error of loading and validating a scoring profile. Each kind carries
// one text and has a fixed display text around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumivar::imaging::culling::scoring_profile {

enum class ScoringProfileErrorKind : uint8_t { Io = 0, Parse = 1, Validation = 2, Unknown = 3 };

// Immutable value; intentionally copyable.
struct ScoringProfileError {
  ScoringProfileErrorKind kind = ScoringProfileErrorKind::Io;
  std::string text;
  // Parse only: the 1-based line and column of the fault in the document; 0 when not known.
  size_t line = 0;
  size_t column = 0;

  // "Scoring profile I/O error: {}", "Scoring profile parse failed: {}",
  // "Scoring profile validation failed: {}", "Unknown scoring profile: {}".
  std::string message() const;
};

}  // namespace lumivar::imaging::culling::scoring_profile
