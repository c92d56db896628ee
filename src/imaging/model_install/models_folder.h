// The models folder: "models" directly in the app data folder. It holds each installed vision
// model under its fixed file name, beside it the model's hash sidecar (file name + ".sha256"),
// and, while a download runs, the download in progress under the final file name followed by
// ".partial". A download that was interrupted leaves its ".partial" file behind; the start-up
// sweep removes such leftovers.
//
// Log target "imaging::model_install". Every operation here is blocking (folder creation,
// listing, removal) and is meant to run on a blocking-pool thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "imaging/error.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::imaging::model_install {

inline constexpr std::string_view MODELS_DIR_NAME = "models";
inline constexpr std::string_view MODEL_INSTALL_LOG_TARGET = "imaging::model_install";

// True iff the final name of `entry` has the extension "partial" exactly (case-sensitive): the
// text after the last dot, where that dot is not the name's first character.
// "centerface.onnx.partial" is one; "x.PARTIAL", ".partial" and "centerface.onnx" are not.
bool is_partial_download(const std::filesystem::path& entry);

// The models folder of the app data folder, created with every missing parent (an existing
// folder is fine). Errors: PathResolve "app data dir" when the app data folder cannot be
// resolved (the resolver's own text is not kept); FileIo when the folder cannot be created.
std::expected<std::filesystem::path, ImagingError> ensure_models_dir(const lib::CommandContext& context);

// Removes the orphaned partial downloads of the models folder (creating the folder when
// missing); every other entry, installed models and sidecars included, stays. Never fails: each
// problem is one Warn line and the sweep goes on where it can. Logs each removed file at Info,
// redacted, and a summary when at least one file was removed. Takes no lock: it relies on no
// download running while it does its work (it runs once, at start-up).
void sweep_partial_downloads(const lib::CommandContext& context);

}  // namespace lumivar::imaging::model_install
