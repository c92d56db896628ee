// The program's app data folder: $XDG_DATA_HOME/com.lumivar.photographer.qa, or
// ~/.local/share/com.lumivar.photographer.qa when XDG_DATA_HOME is unset, empty or relative.
// Every manifest and every cache of derived images lives under it.
//
// Thread-safe.
#pragma once

#include <expected>
#include <filesystem>

#include "cache/manifest/error.h"

namespace lumivar::cache::manifest {

// Resolves the folder; creates nothing. Errors: AppDataDirUnavailable when neither
// XDG_DATA_HOME nor a home folder can be found.
std::expected<std::filesystem::path, ManifestError> app_data_dir();

}  // namespace lumivar::cache::manifest
