// Shared fixtures of the manifest store's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cache/manifest/manifest.h"

namespace lumivar::cache::manifest::testing {

// A photo of `engagement_id` with plausible paths and an empty EXIF record.
NewPhoto sample_photo(std::string_view id, std::string_view engagement_id = "eng-1",
                      std::string_view capture_time = "2025-03-14T09:00:00Z");

// An open in-memory manifest; fails the test when it cannot be opened.
Manifest memory_manifest();

// Writes a database at `path` with the base schema and the first `version` migrations applied,
// and user_version set to `version`, exactly as an older build left it.
void write_database_at_version(const std::filesystem::path& path, uint32_t version);

// Runs one statement on a separate connection to `path` (or the manifest's own connection).
void exec_on_file(const std::filesystem::path& path, const std::string& sql);
void exec_on(Manifest& manifest, const std::string& sql);

// The first column of the first row of `sql`, as text ("" when NULL or no row).
std::string query_text(Manifest& manifest, const std::string& sql);
int64_t query_int(Manifest& manifest, const std::string& sql);

}  // namespace lumivar::cache::manifest::testing
