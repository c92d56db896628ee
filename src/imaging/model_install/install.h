// Installing one vision model: `start_model_install` downloads the model from a cloud
// object-storage URL into "<file>.partial" in the models folder, refusing more bytes than the
// pinned size, checks the SHA-256 against the pinned digest, renames the file into place and
// writes its hash sidecar, reporting each step as "model-download-progress". Installs of one
// model are serialised by its install lock; a model already present with the pinned bytes is
// reported ready without downloading (and gets its sidecar if it lacks one).
//
// Log target "imaging::model_install". Blocking: run it as a pool job.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/command_error.h"

namespace lumivar::lib {
class CommandContext;
}

namespace lumivar::imaging::model_install {

// The step an install is in ("kind": "downloading", "verifying", "ready", "failed").
// Value type.
struct ModelInstallPhase {
  enum class Kind : uint8_t { Downloading, Verifying, Ready, Failed };
  Kind kind = Kind::Downloading;
  uint64_t bytes_downloaded = 0;  // Downloading
  uint64_t bytes_total = 0;       // Downloading
  std::string reason;             // Failed: the failure's display text
};

// Payload of "model-download-progress". Value type.
struct ModelDownloadProgress {
  std::string model_id;
  std::string local_filename;
  ModelInstallPhase phase;

  // {"modelId", "localFilename", "phase": {"kind", ...}}; the phase's own keys are snake_case.
  std::string to_json_text() const;
};

// Installs the model `model_id` from `download_url`. Nothing on success (also when it was
// already installed). Errors: model_unavailable (unknown id, or no pinned digest in this build),
// path_not_allowed (URL refused by the object-storage check), and the install's ImagingError
// converted (network_unavailable for download and digest failures, file_system for files).
std::expected<void, lib::CommandError> start_model_install(lib::CommandContext& context,
                                                           std::string_view model_id,
                                                           std::string_view download_url);

// Lets download URLs to a loopback test server through (http or https to 127.0.0.1 or
// localhost with a port). Tests only.
void set_model_download_loopback_for_testing(bool allowed);

}  // namespace lumivar::imaging::model_install
