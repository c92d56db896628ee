// Shared pieces of the ingest tests: small real JPEG files and a manifest in a temporary app
// data folder.
#pragma once

#include <filesystem>
#include <string>

namespace lumivar::testing {

// Writes a width x height JPEG whose pixels depend on `seed` (different seeds, different bytes).
void write_test_jpeg(const std::filesystem::path& path, int width, int height, int seed);

}  // namespace lumivar::testing
