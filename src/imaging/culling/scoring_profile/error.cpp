/*
 * Turns a ScoringProfileError into its display text by putting a fixed phrase, chosen by kind, in
 * front of the carried text.
 */
#include "imaging/culling/scoring_profile/error.h"

#include <fmt/format.h>

namespace lumivar::imaging::culling::scoring_profile {

std::string ScoringProfileError::message() const {
  switch (kind) {
    case ScoringProfileErrorKind::Io:
      return fmt::format("Scoring profile I/O error: {}", text);
    case ScoringProfileErrorKind::Parse:
      return fmt::format("Scoring profile parse failed: {}", text);
    case ScoringProfileErrorKind::Validation:
      return fmt::format("Scoring profile validation failed: {}", text);
    case ScoringProfileErrorKind::Unknown:
      return fmt::format("Unknown scoring profile: {}", text);
  }
  // Reached only for a kind outside the four enumerators, such as a raw value cast in; the bare
  // text is returned.
  return text;
}

}  // namespace lumivar::imaging::culling::scoring_profile
