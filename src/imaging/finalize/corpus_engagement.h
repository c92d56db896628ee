// The engagement under which the console tools seed their labelled test set.
#pragma once

#include <string_view>

namespace lumivar::imaging::finalize {

// Default engagement of `sample_loader` and `pick_rewinder`; the rejected-photo cleanup treats it
// as seeded data (manifest rows only, no files).
inline constexpr std::string_view CORPUS_ENGAGEMENT_ID = "c0420002-0000-4000-8000-000000000002";

}  // namespace lumivar::imaging::finalize
