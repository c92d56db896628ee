// sample_loader: seeds a test set ("corpus") into one engagement's manifest as if it had been
// ingested: each listed photo is staged (hard link, else copy), gets a thumbnail, a preview and
// its EXIF summary, and is assigned to its kid's student with high confidence; each kid gets one
// session window spanning its capture times. The windowed program then finds the engagement in
// its own app data folder.
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "build_settings.h"
#include "cache/manifest/manifest.h"
#include "commands/ipc_path/ipc_path.h"
#include "file_hash/file_hash.h"
#include "imaging/error.h"
#include "imaging/finalize/corpus_engagement.h"
#include "imaging/media/exif_metadata.h"
#include "imaging/media/file_copy.h"
#include "imaging/media/oriented_image.h"
#include "imaging/media/previews.h"
#include "imaging/media/thumbnails.h"
#include "time_fmt/time_fmt.h"
#include "tools/corpus.h"
#include "tools/tool_support.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using commands::ipc_path::path_text;
using imaging::finalize::CORPUS_ENGAGEMENT_ID;

constexpr std::string_view TOOL = "sample_loader";
// Must pass check_uuid in run, as must the engagement id; it is written to every session row and
// photo.
constexpr std::string_view CORPUS_CAMERA_OFFSET_ID = "c0420004-0000-4000-8000-000000000004";
// kid_student_id appends the kid number, zero-padded to at least two digits, to this prefix.
constexpr std::string_view STUDENT_ID_PREFIX = "c0421000-0000-4000-8000-0000000000";
constexpr std::string_view CAMERA_SERIAL = "DEV-CAM-001";
// Height passed to render_thumbnail; previews use render_preview_jpeg with no size given here.
constexpr uint32_t THUMBNAIL_HEIGHT = 256;
// A progress line is printed after every 32nd photo assigned.
constexpr size_t PROGRESS_INTERVAL = 32;

void print_usage() {
  fmt::print(
      "sample_loader \u2014 populate the photographer manifest from the dev corpus\n"
      "\n"
      "Usage:\n"
      "  sample_loader \\\n"
      "    --corpus-dir <path>                # required; e.g. apps/photographer/fixtures-local/benchmark_corpus\n"
      "    [--app-data-dir <path>]            # default: platform user data dir + {}\n"
      "    [--staging-root <path>]            # default: <app-data-dir>/staging/<engagement-id>\n"
      "    [--engagement-id <uuid>]           # default: {}\n"
      "    [--reset-sessions]                 # remove <app-data-dir>/sessions before seeding (clears "
      "stale/orphaned manifests)\n",
      LUMIVAR_APP_IDENTIFIER, CORPUS_ENGAGEMENT_ID);
}

std::string os_text(const std::error_code& ec) { return imaging::os_error_text(ec); }

// One session window per kid. window_start and window_end hold the smallest and largest
// capture_time text among that kid's rows.
struct KidWindow {
  std::string student_id;
  std::string window_start;
  std::string window_end;
};

// "c0421000-0000-4000-8000-0000000000NN" for "kid_NN" (0 to 255, optional "+").
std::expected<std::string, std::string> kid_student_id(std::string_view kid_id) {
  // Both "kid_" with nothing after it and any prefix other than "kid_" are rejected.
  const auto invalid = [&] { return std::unexpected(fmt::format("invalid kid_id: {}", kid_id)); };
  if (!kid_id.starts_with("kid_") || kid_id.size() == 4) return invalid();
  // For example, "kid_7" parses to 7 and becomes the prefix followed by "07"; "kid_300" fails the
  // limit of 255.
  auto number = parse_u32_field(kid_id.substr(4));
  if (!number || *number > 255) return invalid();
  return fmt::format("{}{:02}", STUDENT_ID_PREFIX, *number);
}

std::expected<std::vector<KidWindow>, std::string> collect_kid_windows(const std::vector<CorpusRow>& rows) {
  // Keyed by kid_id, so the windows come out in kid_id string order, one per distinct kid.
  std::map<std::string, std::pair<std::string, std::string>> spans;
  for (const CorpusRow& row : rows) {
    // The first row for a kid sets both ends to its capture time. Later rows widen the span,
    // comparing capture times as strings, which orders them correctly only when all share one
    // fixed-width format.
    auto [it, inserted] = spans.try_emplace(row.kid_id, row.capture_time, row.capture_time);
    if (inserted) continue;
    if (row.capture_time < it->second.first) it->second.first = row.capture_time;
    if (row.capture_time > it->second.second) it->second.second = row.capture_time;
  }
  std::vector<KidWindow> windows;
  for (const auto& [kid_id, span] : spans) {
    // Any kid_id that kid_student_id rejects fails the whole load. run calls this before anything
    // is written, so a bad row leaves the disk untouched.
    auto student = kid_student_id(kid_id);
    if (!student) return std::unexpected(student.error());
    windows.push_back({std::move(*student), span.first, span.second});
  }
  return windows;
}

// Stages one file: nothing when the destination exists, else a hard link, else (another volume)
// a copy.
std::expected<void, std::string> link_or_copy(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // Any existing entry, including a dangling link or a file with other contents, is left as it is
  // and counts as staged.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) return {};
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create parent {}: {}", path_text(destination.parent_path()), os_text(ec)));
  // A hard link shares the corpus file's data, so no bytes are copied when both paths are on one
  // volume.
  if (::link(source.c_str(), destination.c_str()) == 0) return {};
  // errno is read right after link fails, before any other call can overwrite it.
  const std::error_code link_error(errno, std::system_category());
  // Only a cross-device failure (EXDEV) falls back to copying; every other link error ends staging
  // with that error.
  if (link_error.value() != EXDEV) {
    return std::unexpected(
        fmt::format("hard-link {} -> {}: {}", path_text(source), path_text(destination), os_text(link_error)));
  }
  if (auto copied = imaging::media::copy_to_new_file(source, destination); !copied) {
    return std::unexpected(fmt::format("copy {} -> {}: {}", path_text(source),
                                       path_text(destination), os_text(copied.error())));
  }
  return {};
}

// A short description of why `text` is not a UUID (32 hexadecimal digits, optionally as
// 8-4-4-4-12 groups, braced, or behind "urn:uuid:"), or nothing when it is one.
std::optional<std::string> uuid_fault(std::string_view text) {
  std::string_view body = text;
  // The "urn:uuid:" and brace wrappers are stripped only around the 36-character grouped form:
  // 9+36=45 and 1+36+1=38. A braced 32-digit body, 34 characters in all, therefore fails the
  // length check.
  if (body.size() == 45 && body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  const bool grouped = body.size() == 36;
  // The message reports the length of the whole input, wrapper included, while the positions in
  // the messages below count from the start of the unwrapped body.
  if (!grouped && body.size() != 32) {
    return fmt::format("invalid length: expected 32 hexadecimal digits, optionally in 8-4-4-4-12 groups, "
                       "found {} characters",
                       text.size());
  }
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // In the grouped form, hyphens sit at positions 8, 13, 18 and 23, and every other position
    // must be a hexadecimal digit.
    const bool hyphen_place = grouped && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (c != '-') return fmt::format("invalid group separator at {}: expected `-`, found `{}`", i, c);
      continue;
    }
    // isxdigit accepts both upper and lower case. The cast to unsigned char keeps negative char
    // values out of its defined range of inputs.
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return fmt::format("invalid character at {}: expected a hexadecimal digit, found `{}`", i, c);
  }
  return std::nullopt;
}

std::expected<void, std::string> check_uuid(std::string_view label, std::string_view text) {
  if (auto fault = uuid_fault(text)) return std::unexpected(fmt::format("{} is not a valid UUID ({}): {}", label, text, *fault));
  return {};
}

// Removes a prior manifest with its write-ahead log and shared-memory files, so that nothing of it
// is replayed into the new one.
std::expected<void, std::string> remove_prior_manifest(const fs::path& manifest) {
  // The empty suffix removes the manifest file itself; the other two remove its companion files.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = manifest;
    file += suffix;
    // A missing file (ENOENT) is not an error, so a first run with no prior manifest succeeds. Any
    // other unlink failure stops before the new manifest is opened.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("remove prior manifest {}: {}", path_text(file),
                                         os_text(std::error_code(errno, std::system_category()))));
    }
  }
  return {};
}

std::expected<void, std::string> create_folder(std::string_view what, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("create {} {}: {}", what, path_text(folder), os_text(ec)));
  return {};
}

std::expected<void, std::string> run(std::span<char* const> args) {
  constexpr std::string_view VALUES[] = {"--corpus-dir", "--app-data-dir", "--staging-root", "--engagement-id"};
  constexpr std::string_view FLAGS[] = {"--reset-sessions"};
  auto parsed = read_tool_args(args, VALUES, FLAGS);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->help) {
    print_usage();
    return {};
  }
  std::optional<fs::path> app = parsed->value("--app-data-dir");
  if (!app) app = default_app_data_dir();
  if (!app) return std::unexpected(std::string("could not resolve --app-data-dir (no platform default)"));
  const auto corpus_text = parsed->value("--corpus-dir");
  if (!corpus_text) return std::unexpected(std::string("--corpus-dir is required"));
  const fs::path corpus(*corpus_text);
  const std::string engagement = parsed->value("--engagement-id").value_or(std::string(CORPUS_ENGAGEMENT_ID));
  // The default staging folder includes the engagement id, so separate engagements stage into
  // separate trees.
  const fs::path staging_root = parsed->value("--staging-root").value_or((*app / "staging" / engagement).string());

  // Both built-in ids and the chosen engagement id are validated before the corpus is read or any
  // folder is touched.
  for (const auto& [label, text] : {std::pair<std::string_view, std::string_view>{"CORPUS_ENGAGEMENT_ID", CORPUS_ENGAGEMENT_ID},
                                    {"CORPUS_CAMERA_OFFSET_ID", CORPUS_CAMERA_OFFSET_ID},
                                    {"args.engagement_id", engagement}}) {
    if (auto valid = check_uuid(label, text); !valid) return valid;
  }
  auto rows = read_corpus_manifest(corpus / CORPUS_MANIFEST_FILE);
  if (!rows) return std::unexpected(rows.error());
  // Kid ids are validated here, before the optional sessions reset and before any folder or
  // manifest change.
  auto windows = collect_kid_windows(*rows);
  if (!windows) return std::unexpected(windows.error());

  fmt::print("sample_loader:\n  app-data-dir : {}\n  corpus-dir   : {}\n  staging-root : {}\n  engagement   : {}\n"
             "  photos       : {}\n  kids         : {}\n",
             path_text(*app), path_text(corpus), path_text(staging_root), engagement, rows->size(), windows->size());

  // --reset-sessions removes the whole sessions folder and everything under it, and reports only
  // when something was there to remove.
  if (parsed->flag("--reset-sessions")) {
    const fs::path sessions = *app / "sessions";
    std::error_code ec;
    if (fs::symlink_status(sessions, ec).type() != fs::file_type::not_found) {
      fs::remove_all(sessions, ec);
      if (ec) return std::unexpected(fmt::format("reset sessions dir {}: {}", path_text(sessions), os_text(ec)));
      fmt::print("  reset        : removed {}\n", path_text(sessions));
    }
  }
  auto manifest_file = manifest_path(*app, engagement);
  if (!manifest_file) return std::unexpected(fmt::format("invalid engagement id: {}", manifest_file.error()));
  const fs::path thumbnails = *app / "thumbnails";
  const fs::path previews = *app / "previews";
  // All four folders are created before the prior manifest is removed, so a folder that cannot be
  // created leaves the old manifest in place.
  if (auto made = create_folder("manifest parent dir", manifest_file->parent_path()); !made) return made;
  if (auto made = create_folder("staging root", staging_root); !made) return made;
  if (auto made = create_folder("thumbnails dir", thumbnails); !made) return made;
  if (auto made = create_folder("previews dir", previews); !made) return made;
  // The prior manifest and its companion files are removed so that open starts a new one rather
  // than adding to an old one.
  if (auto removed = remove_prior_manifest(*manifest_file); !removed) return removed;

  auto manifest = cache::manifest::Manifest::open(*manifest_file);
  if (!manifest) return std::unexpected(fmt::format("open manifest {}: {}", path_text(*manifest_file), manifest.error().message()));
  if (auto state = manifest->ensure_engagement_state(engagement); !state)
    return std::unexpected(fmt::format("insert engagement state: {}", state.error().message()));
  // One instant is taken for the whole run. Every session row's fetched_at and the engagement's
  // last-fetch stamp carry the same value.
  const time_fmt::Instant fetched_at = time_fmt::now();
  const std::string now = time_fmt::format_utc_timestamp(fetched_at);
  // Each kid gets one session row tied to its student, with a zero camera offset and the fixed
  // camera serial and offset id that the photos also carry.
  for (const KidWindow& window : *windows) {
    cache::manifest::MobileSessionCacheRow row;
    row.engagement_id = engagement;
    row.student_id = window.student_id;
    row.window_start = window.window_start;
    row.window_end = window.window_end;
    row.camera_serial = std::string(CAMERA_SERIAL);
    row.camera_offset_seconds = 0;
    row.camera_offset_id = std::string(CORPUS_CAMERA_OFFSET_ID);
    row.fetched_at = now;
    if (auto upserted = manifest->upsert_mobile_session(row); !upserted)
      return std::unexpected(fmt::format("upsert mobile session for {}: {}", window.student_id, upserted.error().message()));
  }
  if (auto stamped = manifest->set_last_mobile_session_fetch_at(engagement, fetched_at); !stamped)
    return std::unexpected(fmt::format("update last_mobile_session_fetch_at: {}", stamped.error().message()));

  size_t inserted = 0;
  size_t assigned = 0;
  size_t skipped = 0;
  size_t keep_flagged = 0;
  for (const CorpusRow& row : *rows) {
    // Keep-flagged rows are counted before the existence check, so a skipped row still counts
    // here.
    if (row.keep_flag) ++keep_flagged;
    const fs::path source = corpus / row.new_path;
    std::error_code ec;
    // A row whose corpus file is missing, or cannot be checked, is skipped with a warning. Every
    // later failure ends the run instead.
    if (!fs::exists(source, ec)) {
      fmt::print(stderr, "  ! seed: missing corpus file (skipping row): {}\n", path_text(source));
      ++skipped;
      continue;
    }
    // The staged file mirrors the row's relative path under the staging root.
    const fs::path staged = staging_root / row.new_path;
    if (auto staged_ok = link_or_copy(source, staged); !staged_ok) return staged_ok;
    const std::string staged_text = path_text(staged);
    // The photo id is the SHA-256 of the staged path text, not of the file's contents, so the same
    // path always yields the same id.
    const std::string photo_id = file_hash::sha256_hex(staged_text);
    auto image = imaging::media::load_oriented_image(staged);
    if (!image) return std::unexpected(fmt::format("load image {}: {}", staged_text, image.error().message()));
    auto thumbnail = imaging::media::render_thumbnail(staged, *image, THUMBNAIL_HEIGHT, thumbnails);
    if (!thumbnail) return std::unexpected(fmt::format("generate thumbnail for {}: {}", staged_text, thumbnail.error().message()));
    auto preview_bytes = imaging::media::render_preview_jpeg(*image);
    if (!preview_bytes) return std::unexpected(fmt::format("encode preview for {}: {}", staged_text, preview_bytes.error().message()));
    auto preview = imaging::media::write_preview(*preview_bytes, photo_id, previews);
    if (!preview) return std::unexpected(fmt::format("write preview for {}: {}", staged_text, preview.error().message()));
    auto exif = imaging::media::extract_jpeg_metadata(staged);

    cache::manifest::NewPhoto photo;
    photo.id = photo_id;
    photo.engagement_id = engagement;
    photo.staging_path = staged_text;
    photo.thumbnail_path = path_text(*thumbnail);
    photo.preview_path = path_text(*preview);
    // The EXIF capture time wins when present; otherwise the capture time from the corpus manifest
    // is used.
    photo.capture_time = exif && exif->capture_time ? *exif->capture_time : row.capture_time;
    photo.camera_serial = std::string(CAMERA_SERIAL);
    // A photo without readable EXIF gets an empty JSON object rather than no value.
    photo.exif_json = exif ? exif->serialize() : "{}";
    photo.camera_offset_id = std::string(CORPUS_CAMERA_OFFSET_ID);
    photo.ingest_mode = cache::manifest::IngestMode::Copy;
    if (auto done = manifest->insert_photo(photo); !done)
      return std::unexpected(fmt::format("insert photo {}: {}", staged_text, done.error().message()));
    ++inserted;
    // The dereference relies on collect_kid_windows having already validated every kid_id in the
    // rows.
    const std::string student = *kid_student_id(row.kid_id);  // validated with the windows
    if (auto done = manifest->update_bucket_assignment(photo_id, student, cache::manifest::BucketConfidence::High); !done)
      return std::unexpected(fmt::format("bucket assignment for {}: {}", photo_id, done.error().message()));
    // assigned increases only after a successful assignment, so with 100 photos progress lines
    // appear at 32, 64 and 96.
    if (++assigned % PROGRESS_INTERVAL == 0) fmt::print("  \u2026{} of {}\n", assigned, rows->size());
  }

  // Every failure after an insert returns early, so a run that reaches this line reports equal
  // inserted and high-confidence counts.
  fmt::print("sample_loader: done\n  photos inserted   : {}\n  high-confidence   : {}\n", inserted, assigned);
  if (skipped > 0) fmt::print("  skipped (missing) : {}\n", skipped);
  fmt::print("  keep-flagged input: {} (informational \u2014 cull decides)\n  manifest          : {}\n", keep_flagged,
             path_text(*manifest_file));
  return {};
}

}  // namespace
}  // namespace lumivar::tools

int main(int argc, char** argv) { return lumivar::tools::run_tool(lumivar::tools::TOOL, argc, argv, lumivar::tools::run); }
