// The four vision models the cull runs: their ids (as the front end names them), file names in
// the models folder, and the pinned size and SHA-256 of exactly the file the platform serves.
// The digests are build settings (LUMIVAR_MODEL_SHA256_*); a model without one cannot be
// installed by this build. Installs of one model are serialised by that model's install lock,
// which the cull's model resolution respects too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "lib/command_error.h"

namespace lumivar::imaging::model_install {

// One entry of the model table. Value type; points at static text.
struct BundledModel {
  std::string_view id;
  std::string_view local_filename;
  std::string_view sha256;  // 64 lowercase hexadecimal characters, or empty when not pinned
  uint64_t size_bytes = 0;
};

// The built-in table, in the fixed order centerface, face_landmarker, eye_state, expression.
std::span<const BundledModel> bundled_models();

// The model of exactly this id (case-sensitive). Errors: model_unavailable "model id is not in
// the bundled model list".
std::expected<BundledModel, lib::CommandError> find_bundled_model(std::string_view id);

// The model whose file name is `local_filename`, if any.
std::optional<BundledModel> find_bundled_model_by_file(std::string_view local_filename);

// Sum of the four pinned sizes: 28,326,197 bytes.
uint64_t bundled_models_total_bytes();

// The install lock of the model stored as `local_filename`: created on first use, kept for the
// life of the process. An install holds it exclusively; the load-time check of a cull holds it
// shared, so that the checks of several culls run side by side and only an install keeps them
// out. Thread-safe.
std::shared_mutex& model_install_lock(std::string_view local_filename);

// Replaces the table for the rest of the process (nothing restores the built-in one but
// another call with nullopt). The entries' text must outlive every use. Tests only.
void set_bundled_models_for_testing(std::optional<std::vector<BundledModel>> models);

}  // namespace lumivar::imaging::model_install
