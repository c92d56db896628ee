// Model path resolution: which model files one cull run gets. Each of the four models comes from
// its environment variable when that is set (taken as given, unchecked), else from the models
// folder of the app data folder when the installed file passes its load-time integrity check,
// else it is absent and the culling run reports it missing. Nothing is cached: every run checks
// again. An installed model is trusted only through its hash sidecar (the model's file name
// followed by ".sha256", holding the model's SHA-256 in hexadecimal): a model without a sidecar,
// or whose bytes do not match it, is deleted so that it is downloaded again; a sidecar or model
// that cannot be read leaves both files in place and the model unused for this run.
//
// Log targets: "imaging::finalize" for resolution, "imaging::model_install" for the integrity
// check. Stateless; blocking (hashes up to the four model files).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "imaging/culling/model_paths.h"
#include "imaging/error.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::imaging::finalize {

// `path` with ".sha256" appended to its last component ("expression.onnx.sha256").
std::filesystem::path hash_sidecar_path(const std::filesystem::path& path);

// Whether the installed model `file_name` in `models_dir` may be used: its sidecar exists and
// holds the model's SHA-256 (surrounding whitespace and letter case do not matter), or its bytes
// have the pinned digest of the model table (an install that ended between placing the file and
// writing its sidecar). Otherwise a missing sidecar deletes the model and a mismatch deletes the
// model and the sidecar; a sidecar read or hash failure deletes nothing. Every false answer is
// logged.
bool verify_installed_model(const std::filesystem::path& models_dir, std::string_view file_name);

// Refuses a model file name that could leave the models folder: empty, ".", "..", or holding "/",
// "\" or NUL. Error: PathResolve "invalid local_filename (rejected for path-traversal safety): {}".
std::expected<void, ImagingError> validate_local_filename(std::string_view name);

// Whether two hexadecimal digests are equal: same length, ASCII letter case ignored.
bool digests_equal(std::string_view a, std::string_view b);

// Whether the sidecar at `sidecar` holds `digest` (surrounding whitespace and letter case do not
// matter); false when it is missing or unreadable.
bool sidecar_holds(const std::filesystem::path& sidecar, std::string_view digest);

// Whether the file's SHA-256 equals `expected` (same length, ASCII case ignored); false when the
// file cannot be read.
bool file_sha256_matches(const std::filesystem::path& path, std::string_view expected);

// One model's file: the variable `env_var` when set to valid UTF-8 (an empty value gives an empty
// path), else — only with a context — the verified installed file `file_name`, else none. A model
// whose install is running counts as missing and is left alone.
std::optional<std::filesystem::path> resolve_model_path(const lib::CommandContext* context, const char* env_var,
                                                        std::string_view file_name);

// The four model files of a cull run in table order; the ranking model slot stays empty. Without
// a context (console tools) only the environment variables count. Never fails.
culling::ModelPaths resolve_model_paths(const lib::CommandContext* context);

}  // namespace lumivar::imaging::finalize
