#include "imaging/edit_bridge/outbox.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/ipc_path/ipc_path.h"
#include "file_hash/file_hash.h"
#include "imaging/edit_bridge/ascii_case_internal.h"
#include "imaging/edit_bridge/whole_file_internal.h"
#include "imaging/edit_bridge/xmp_sidecar.h"
#include "imaging/media/file_copy.h"
#include "imaging/timing/timing.h"
#include "json/strict_json.h"
#include "lib/event_emit.h"
#include "lib/logging.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using cache::manifest::CullDecision;
using cache::manifest::Manifest;
using cache::manifest::ManifestError;
using cache::manifest::PhotoRow;
using commands::ipc_path::path_text;
using detail::ascii_lower;
using detail::ascii_upper;

constexpr std::string_view LOG_TARGET = "imaging::edit_bridge";
// The rating of a keeper whose stored rating is absent or out of range.
constexpr int32_t DEFAULT_KEEPER_RATING = 5;

constexpr std::array<std::string_view, 22> DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_stem_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
         c == '_' || c == '.';
}

json::OrderedJson send_progress_json(const BridgeSendProgress& p) {
  json::OrderedJson out;
  out["current"] = p.current;
  out["total"] = p.total;
  out["filename"] = p.filename;
  return out;
}

// An outbox name and the export stem it was made from (none: the staging file's own name).
struct OutboxName {
  std::string file_name;
  std::optional<std::string> stem;
};

// The `k`-th alternative (k >= 2) of a name already taken: "-k" appended to the stem (shortened
// to stay within the stem length limit), or to the staging name before its extension.
OutboxName numbered_name(const fs::path& staging_path, const std::optional<std::string>& stem,
                         unsigned k) {
  const std::string suffix = fmt::format("-{}", k);
  if (stem) {
    std::string numbered =
        stem->substr(0, std::min(stem->size(), MAX_EXPORT_STEM_BYTES - suffix.size()));
    numbered += suffix;
    return {outbox_file_name(staging_path, numbered), numbered};
  }
  const fs::path own(outbox_file_name(staging_path, std::nullopt));
  return {own.stem().string() + suffix + own.extension().string(), std::nullopt};
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// True when `placed` is the staging file itself (a hard link: same device and inode) or a copy of
// it (same size and content).
bool is_placed_copy_of(const fs::path& staging, const fs::path& placed) {
  if (is_same_file(staging, placed)) return true;
  std::error_code staging_ec;
  std::error_code placed_ec;
  const auto size = fs::file_size(staging, staging_ec);
  if (staging_ec || fs::file_size(placed, placed_ec) != size || placed_ec) return false;
  const auto staging_sha = file_hash::sha256_file(staging);
  const auto placed_sha = file_hash::sha256_file(placed);
  return staging_sha && placed_sha && *staging_sha == *placed_sha;
}

// True when an earlier send left a file of another photo at `destination` or at its sidecar path
// (a stem given up on a resend and later given to another photo, say): this photo would place
// nothing, and its rating would go into the other photo's sidecar. A sidecar beside the photo's
// own file is its own; without that file, only the photo's own sidecar through a hard link is.
bool is_left_by_another_photo(const fs::path& staging, const fs::path& destination) {
  if (detail::path_metadata_readable(destination)) return !is_placed_copy_of(staging, destination);
  const fs::path outbox_sidecar = xmp_sidecar_path(destination);
  return detail::path_metadata_readable(outbox_sidecar) &&
         !is_same_file(xmp_sidecar_path(staging), outbox_sidecar);
}

// Chooses distinct outbox names within one export. A name is taken when an earlier photo of the
// export got it or the same sidecar name (X.CR3 and X.JPG both have X.xmp, which the editor reads
// for both), when the outbox already holds another photo's file or sidecar under it, or, for a
// stem, when another photo of the engagement holds that stem: edited files come back by stem, so
// two photos sharing one would receive each other's edits. Letter case is ignored, as the inbox's
// stem lookup ignores it.
class OutboxNamer {
 public:
  OutboxNamer(const std::vector<PhotoRow>& photos, fs::path outbox) : outbox_(std::move(outbox)) {
    for (const PhotoRow& photo : photos) {
      if (photo.export_filename)
        stem_holders_[ascii_lower(*photo.export_filename)].insert(photo.id);
    }
  }

  OutboxName choose(const PhotoRow& photo, const std::optional<std::string>& stem) {
    const fs::path staging(photo.staging_path);
    OutboxName name{outbox_file_name(staging, stem), stem};
    for (unsigned k = 2; is_taken(name, photo); ++k) name = numbered_name(staging, stem, k);
    claimed_.insert(ascii_lower(name.file_name));
    claimed_.insert(sidecar_key(name.file_name));
    if (name.stem) stem_holders_[ascii_lower(*name.stem)].insert(photo.id);
    return name;
  }

 private:
  static std::string sidecar_key(const std::string& file_name) {
    return ascii_lower(xmp_sidecar_path(fs::path(file_name)).string());
  }

  bool is_taken(const OutboxName& name, const PhotoRow& photo) const {
    if (claimed_.contains(ascii_lower(name.file_name)) ||
        claimed_.contains(sidecar_key(name.file_name)))
      return true;
    if (name.stem) {
      if (!validate_export_stem(*name.stem)) return true;
      const auto holders = stem_holders_.find(ascii_lower(*name.stem));
      if (holders != stem_holders_.end() &&
          std::any_of(holders->second.begin(), holders->second.end(),
                      [&](const std::string& id) { return id != photo.id; }))
        return true;
    }
    return is_left_by_another_photo(fs::path(photo.staging_path), outbox_ / name.file_name);
  }

  fs::path outbox_;
  std::set<std::string> claimed_;
  std::unordered_map<std::string, std::set<std::string>> stem_holders_;
};

int32_t rating_of(const PhotoRow& photo) {
  if (photo.xmp_rating && *photo.xmp_rating >= std::numeric_limits<int32_t>::min() &&
      *photo.xmp_rating <= std::numeric_limits<int32_t>::max()) {
    return static_cast<int32_t>(*photo.xmp_rating);
  }
  return DEFAULT_KEEPER_RATING;
}

// Puts the photo's sidecar into the outbox. A sidecar already there that is a copy (not the
// source itself through a hard link) gets the new rating written into it, keeping whatever the
// editor stored there since; a missing one is placed like the photo.
void place_outbox_sidecar(const PhotoRow& photo, const fs::path& destination,
                          const XmpSidecarUpdate& update) {
  const fs::path source_sidecar = xmp_sidecar_path(fs::path(photo.staging_path));
  const fs::path outbox_sidecar = xmp_sidecar_path(destination);
  if (!detail::path_metadata_readable(source_sidecar)) return;
  if (detail::path_metadata_readable(outbox_sidecar)) {
    if (is_same_file(source_sidecar, outbox_sidecar)) return;
    if (auto written = write_xmp_sidecar(destination, update); !written) {
      log::warn(LOG_TARGET, fmt::format("xmp outbox copy failed for {}: {}",
                                        path_text(source_sidecar), written.error().message()));
    }
    return;
  }
  if (auto placed = link_or_copy_file(source_sidecar, outbox_sidecar); !placed) {
    log::warn(LOG_TARGET, fmt::format("xmp outbox copy failed for {}: {}",
                                      path_text(source_sidecar), placed.error().message()));
  }
}

}  // namespace

std::expected<std::string, std::string> validate_export_stem(std::string_view stem) {
  const auto invalid = std::unexpected(std::string(INVALID_EXPORT_STEM));
  if (stem.empty() || stem.size() > MAX_EXPORT_STEM_BYTES) return invalid;
  if (!std::all_of(stem.begin(), stem.end(), is_stem_byte)) return invalid;
  if (stem.front() == '.' || stem.back() == '.' || stem.find("..") != std::string_view::npos)
    return invalid;
  const std::string base = ascii_upper(stem.substr(0, stem.find('.')));
  if (std::find(DEVICE_NAMES.begin(), DEVICE_NAMES.end(), base) != DEVICE_NAMES.end())
    return invalid;
  return std::string(stem);
}

std::string outbox_file_name(const fs::path& staging_path, const std::optional<std::string>& stem) {
  if (!stem) return json::to_valid_utf8(staging_path.filename().string());
  const std::string extension = staging_path.extension().string();
  // extension() includes the dot; "a." has the extension "." (present but empty).
  if (extension.size() <= 1 || json::to_valid_utf8(extension) != extension) return *stem;
  return *stem + extension;
}

std::expected<void, ImagingError> link_or_copy_file(const fs::path& source,
                                                    const fs::path& destination) {
  if (detail::path_metadata_readable(destination)) return {};
  std::error_code ec;
  if (fs::create_hard_link(source, destination, ec); !ec) return {};
  // Another volume or a file system without hard links: copy instead. A copy that fails part-way
  // removes itself, so no truncated file is left that a later send would take for the placed photo.
  if (auto copied = media::copy_to_new_file(source, destination); !copied)
    return std::unexpected(ImagingError::file_io(copied.error()));
  return {};
}

std::expected<uint64_t, ImagingError> export_session_to_outbox(
    const lib::ProgressSink& progress, Manifest& manifest, std::string_view engagement_id,
    const fs::path& outbox_root, const ExportNames& export_names,
    cache::manifest::PhotoStatus select_status) {
  for (const auto& [photo_id, stem] : export_names) {
    if (!validate_export_stem(stem)) {
      return std::unexpected(
          ImagingError::make(ImagingErrorKind::PathResolve, std::string(INVALID_EXPORT_STEM)));
    }
  }
  if (!cache::manifest::is_valid_engagement_id(engagement_id)) {
    return std::unexpected(ImagingError::from(ManifestError::invalid_engagement_id()));
  }
  const fs::path outbox = outbox_root / engagement_id;
  std::error_code ec;
  fs::create_directories(outbox, ec);
  if (ec) return std::unexpected(ImagingError::file_io(ec));

  auto photos = manifest.list_by_engagement(engagement_id);
  if (!photos) return std::unexpected(ImagingError::from(photos.error()));
  std::vector<const PhotoRow*> selected;
  for (const PhotoRow& photo : *photos) {
    if (photo.cull_decision == CullDecision::Kept && photo.status == select_status)
      selected.push_back(&photo);
  }
  const uint64_t total = selected.size();
  log::info(LOG_TARGET, fmt::format("exporting {} kept photos to {}", total, path_text(outbox)));

  OutboxNamer namer(*photos, outbox);
  uint64_t current = 0;
  uint64_t sent = 0;
  for (const PhotoRow* photo : selected) {
    const auto named = export_names.find(photo->id);
    const std::optional<std::string> stem =
        named == export_names.end() ? std::nullopt : std::optional<std::string>(named->second);
    const OutboxName name = namer.choose(*photo, stem);
    progress.emit(send_progress_json(BridgeSendProgress{++current, total, name.file_name}));

    const fs::path staging(photo->staging_path);
    const fs::path destination = outbox / name.file_name;
    const XmpSidecarUpdate update{rating_of(*photo), std::nullopt};
    {
      const auto timer = timing::start_timer(photo->id, "finalize.xmp_write");
      if (auto written = write_xmp_sidecar(staging, update); !written) {
        log::warn(LOG_TARGET, fmt::format("xmp sidecar write failed for {}: {}",
                                          photo->staging_path, written.error().message()));
        continue;
      }
    }
    if (auto placed = link_or_copy_file(staging, destination); !placed) {
      log::warn(LOG_TARGET, fmt::format("outbox copy failed for {}: {}", photo->staging_path,
                                        placed.error().message()));
      continue;
    }
    place_outbox_sidecar(*photo, destination, update);
    if (auto flipped =
            manifest.set_photo_status(photo->id, cache::manifest::PhotoStatus::ExportedForEditor);
        !flipped) {
      log::warn(LOG_TARGET, fmt::format("manifest status flip failed for {}: {}", photo->id,
                                        flipped.error().message()));
      continue;
    }
    if (name.stem) {
      if (auto stored = manifest.set_export_filename(photo->id, *name.stem); !stored) {
        log::warn(LOG_TARGET, fmt::format("manifest export_filename persist failed for {}: {}",
                                          photo->id, stored.error().message()));
      }
    }
    ++sent;
  }
  log::info(LOG_TARGET, fmt::format("outbox export complete: {}/{} photos sent", sent, total));
  return sent;
}

}  // namespace lumivar::imaging::edit_bridge
