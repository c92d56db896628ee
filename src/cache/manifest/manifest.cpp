/*
 * Opens manifest databases and maps engagement ids to their files. Manifest::open registers the
 * path, opens a SQLite connection with a busy timeout, and then takes one of two routes. The fast
 * path applies when this process already verified the path, user_version is LATEST_VERSION and
 * sqlite_master is readable. Otherwise verify runs under one process-wide lock: quick_check,
 * quarantine of a corrupt file no one else holds, refusal of a newer version, WAL, the base schema
 * and migrations. A process-wide set of verified paths is updated after each full verification.
 * Read-only and in-memory opens skip verification, and the location helpers build
 * <root>/sessions/<id>/manifest.sqlite.
 */
#include "cache/manifest/manifest.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "cache/manifest/schema.h"
#include "cache/manifest/schema_internal.h"
#include "cache/manifest/sqlite_internal.h"
#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::cache::manifest {
namespace {

constexpr std::string_view LOG_TARGET = "lumivar_photographer_lib::cache::manifest";
constexpr std::string_view SCHEMA_LOG_TARGET = "lumivar_photographer_lib::cache::manifest::schema";

// Writers of other connections wait this long for SQLite's locks before failing busy.
constexpr int BUSY_TIMEOUT_MS = 5000;
// The upper bound used by is_valid_engagement_id; the lower bound is one byte.
constexpr size_t MAX_ENGAGEMENT_ID_BYTES = 128;
constexpr std::string_view MANIFEST_FILE_NAME = "manifest.sqlite";

// Paths whose last full verification in this process succeeded; open consults it to choose the
// fast path.
struct VerifiedManifests {
  std::mutex mutex;
  std::unordered_set<std::filesystem::path, PathHash> paths;  // guarded by mutex
};

VerifiedManifests& verified_manifests() {
  // The object is leaked, so no static destructor ever runs on it, and a lookup made while the
  // program exits still finds a live set.
  static auto* verified = new VerifiedManifests();  // never destroyed
  return *verified;
}

// One lock for all paths, so two full verifications never run at once in this process, even for
// different files.
std::mutex& verify_lock() {
  static auto* lock = new std::mutex();  // never destroyed
  return *lock;
}

// Uses the set's own mutex rather than verify_lock, so a fast-path check does not wait for a
// verification that is running.
bool is_verified(const std::filesystem::path& path) {
  auto& verified = verified_manifests();
  std::lock_guard lock(verified.mutex);
  return verified.paths.contains(path);
}

// A failed verification erases the path, so the next open of that file verifies it again instead
// of taking the fast path.
void mark_verified(const std::filesystem::path& path, bool verified_now) {
  auto& verified = verified_manifests();
  std::lock_guard lock(verified.mutex);
  if (verified_now) {
    verified.paths.insert(path);
  } else {
    verified.paths.erase(path);
  }
}

// True when stat succeeds on the path, whatever kind of entry it is. Any stat failure, not only a
// missing file, reads as absent.
bool has_metadata(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The file name handed to SQLite. URI names are enabled, so a relative path that happens to
// begin with "file:" is anchored at "./" to keep it a plain file name.
std::expected<std::string, ManifestError> sqlite_filename(const std::filesystem::path& path) {
  std::string text = path.native();
  // c_str() would end at an embedded NUL and SQLite would open a shorter, different name, so such
  // paths are refused.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(ManifestError::sqlite("path contains a NUL character"));
  }
  // For example, "file:x/manifest.sqlite" becomes "./file:x/manifest.sqlite". An absolute path
  // starts with "/" and is never changed.
  if (text.starts_with("file:")) text = "./" + text;
  return text;
}

// Fast path: the file was verified earlier in this process; still at the latest version and
// its schema readable.
bool passes_fast_path(detail::Connection& connection) {
  // An unreadable or older version is not an error here; it only sends open to full verification,
  // which migrates the file or reports the failure.
  auto version = detail::read_user_version(connection);
  if (!version) {
    log::debug(LOG_TARGET,
               fmt::format("manifest user_version unreadable; re-verifying: {}", version.error().message()));
    return false;
  }
  if (*version != LATEST_VERSION) {
    log::debug(LOG_TARGET, fmt::format("manifest user_version {} is not latest; re-verifying", *version));
    return false;
  }
  // A cheap read of the schema table. If it fails, the file is no longer in the state that was
  // verified, so it is checked again in full.
  auto statement = connection.prepare("SELECT count(*) FROM sqlite_master");
  // A failed prepare is folded into the step result, so one test covers both failures.
  std::expected<bool, ManifestError> row = statement ? statement->step() : std::unexpected(statement.error());
  if (!row || !*row) {
    const std::string text = row ? "no row" : row.error().message();
    log::debug(LOG_TARGET, fmt::format("manifest schema unreadable; re-verifying: {}", text));
    return false;
  }
  return true;
}

// Unchecked means the check itself could not run for a reason other than corruption.
enum class IntegrityVerdict : uint8_t { Sound, Corrupt, Unchecked };

struct IntegrityResult {
  IntegrityVerdict verdict;
  std::optional<ManifestError> error;  // Unchecked only
};

IntegrityResult check_integrity(detail::Connection& connection) {
  // With a limit of 1, SQLite returns a single row: "ok" when the file is sound, otherwise the
  // first problem found.
  auto statement = connection.prepare("PRAGMA quick_check(1)");
  std::expected<bool, ManifestError> row = statement ? statement->step() : std::unexpected(statement.error());
  std::optional<ManifestError> failure;
  if (!row) {
    failure = row.error();
  } else if (!*row) {
    failure = ManifestError::sqlite("Query returned no rows");
  } else if (statement->storage_class(0) != detail::StorageClass::Text) {
    failure = detail::RowReader(*statement).invalid_type(0);
  } else {
    return {statement->column_text(0) == "ok" ? IntegrityVerdict::Sound : IntegrityVerdict::Corrupt, {}};
  }
  // Only SQLITE_CORRUPT and SQLITE_NOTADB count as corruption. Busy, I/O and unknown (0) codes
  // give Unchecked, so the file is neither quarantined nor verified.
  const int code = failure->sqlite_code;
  if (code == detail::SQLITE_CODE_CORRUPT || code == detail::SQLITE_CODE_NOTADB) {
    log::error(SCHEMA_LOG_TARGET, fmt::format("manifest quick_check reported corruption: {}", failure->message()));
    return {IntegrityVerdict::Corrupt, {}};
  }
  log::warn(SCHEMA_LOG_TARGET,
            fmt::format("manifest quick_check could not run (not treated as corruption): {}", failure->message()));
  return {IntegrityVerdict::Unchecked, std::move(failure)};
}

// Full verification; runs under VERIFY_LOCK. Closes the connection when the file is corrupt.
std::expected<void, ManifestError> verify(detail::Connection& connection, const std::filesystem::path& path) {
  IntegrityResult integrity = check_integrity(connection);
  // An unchecked file makes open fail with the check's own error and leaves the file where it is.
  if (integrity.verdict == IntegrityVerdict::Unchecked) return std::unexpected(std::move(*integrity.error));
  if (integrity.verdict == IntegrityVerdict::Corrupt) {
    connection.close();  // the file is closed before anything is moved
    // Returns an error (Io), no path when another handle still has the file open (the file stays
    // in place), or the path the file was moved to.
    auto quarantined = quarantine_if_unshared(open_manifests(), path);
    if (!quarantined) return std::unexpected(std::move(quarantined.error()));
    if (!*quarantined) {
      log::error(LOG_TARGET,
                 fmt::format("manifest at {} reported corruption but another connection has it open; left in "
                             "place until it is closed",
                             path.string()));
      return std::unexpected(ManifestError::corrupt_in_use(path.string()));
    }
    log::error(LOG_TARGET,
               fmt::format("manifest at {} was corrupt; quarantined to {}", path.string(), (*quarantined)->string()));
    return std::unexpected(ManifestError::corrupt(path.string(), (*quarantined)->string()));
  }
  // A file written by a newer build is refused before anything (journal mode included) is
  // written to it.
  if (auto newer = detail::refuse_newer_version(connection); !newer) return newer;
  // Each step runs only if the one before it succeeded. migrate's result becomes the result of
  // verify.
  if (auto wal = detail::enable_wal(connection); !wal) return wal;
  if (auto base = detail::apply_base_schema(connection); !base) return base;
  return detail::migrate(connection);
}

}  // namespace

bool is_verified_manifest(const std::filesystem::path& path) { return is_verified(path); }

Manifest::Manifest(std::unique_ptr<detail::Connection> connection, std::optional<OpenManifestGuard> guard)
    : guard_(std::move(guard)), connection_(std::move(connection)) {}

Manifest::~Manifest() = default;
Manifest::Manifest(Manifest&& other) noexcept = default;

Manifest& Manifest::operator=(Manifest&& other) noexcept {
  if (this != &other) {
    connection_.reset();  // close before the old registration goes
    guard_.reset();
    guard_ = std::move(other.guard_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

std::expected<Manifest, ManifestError> Manifest::open(const std::filesystem::path& path) {
  log::debug(LOG_TARGET, fmt::format("opening session manifest at {}", path.string()));
  // The registration is made before the connection opens. It is declared before the connection, so
  // on every early return the connection is destroyed first and the registration is released last.
  OpenManifestGuard guard = register_open_manifest(open_manifests(), path);

  auto filename = sqlite_filename(path);
  if (!filename) return std::unexpected(std::move(filename.error()));
  auto opened = detail::Connection::open(*filename);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto connection = std::make_unique<detail::Connection>(std::move(*opened));
  if (auto busy = connection->set_busy_timeout_ms(BUSY_TIMEOUT_MS); !busy) {
    return std::unexpected(std::move(busy.error()));
  }

  // The fast path never takes verify_lock, so a file opened before does not wait for another
  // file's verification.
  if (is_verified(path) && passes_fast_path(*connection)) return Manifest(std::move(connection), std::move(guard));

  std::expected<void, ManifestError> verified;
  {
    std::lock_guard lock(verify_lock());
    // The lock is released before mark_verified, which takes only the set's own mutex.
    verified = verify(*connection, path);
  }
  // Every full verification records its outcome. For example, a Migration failure erases the path,
  // so the next open does not skip the checks.
  mark_verified(path, verified.has_value());
  if (!verified) {
    connection.reset();  // the connection closes before the guard goes
    return std::unexpected(std::move(verified.error()));
  }
  return Manifest(std::move(connection), std::move(guard));
}

std::expected<Manifest, ManifestError> Manifest::open_read_only(const std::filesystem::path& path) {
  // Registered like any handle, so that a corrupt file is not moved aside while this one reads it.
  OpenManifestGuard guard = register_open_manifest(open_manifests(), path);
  auto filename = sqlite_filename(path);
  if (!filename) return std::unexpected(std::move(filename.error()));
  // Nothing is verified or marked here, so a later read-write open of the same path still verifies
  // the file in full.
  auto opened = detail::Connection::open_read_only(*filename);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto connection = std::make_unique<detail::Connection>(std::move(*opened));
  if (auto busy = connection->set_busy_timeout_ms(BUSY_TIMEOUT_MS); !busy) {
    return std::unexpected(std::move(busy.error()));
  }
  return Manifest(std::move(connection), std::move(guard));
}

std::expected<Manifest, ManifestError> Manifest::open_in_memory() {
  // Each ":memory:" connection has its own private, empty database, so no other handle can share
  // it and no guard, check or quarantine applies.
  auto opened = detail::Connection::open(":memory:");
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto connection = std::make_unique<detail::Connection>(std::move(*opened));
  if (auto wal = detail::enable_wal(*connection); !wal) return std::unexpected(std::move(wal.error()));
  if (auto busy = connection->set_busy_timeout_ms(BUSY_TIMEOUT_MS); !busy) {
    return std::unexpected(std::move(busy.error()));
  }
  if (auto base = detail::apply_base_schema(*connection); !base) return std::unexpected(std::move(base.error()));
  if (auto migrated = detail::migrate(*connection); !migrated) return std::unexpected(std::move(migrated.error()));
  return Manifest(std::move(connection), std::nullopt);
}

bool is_valid_engagement_id(std::string_view engagement_id) {
  // For example, "eng-42_a" passes, while "", "a/b", "..", "a.b" and any non-ASCII byte fail. This
  // keeps the id a single path segment with no separator or dot.
  if (engagement_id.empty() || engagement_id.size() > MAX_ENGAGEMENT_ID_BYTES) return false;
  for (const char c : engagement_id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::expected<std::filesystem::path, ManifestError> session_dir(const std::filesystem::path& root,
                                                                std::string_view engagement_id) {
  if (!is_valid_engagement_id(engagement_id)) return std::unexpected(ManifestError::invalid_engagement_id());
  // The id is checked before any path is built, so a bad id never reaches the filesystem.
  return root / "sessions" / std::string(engagement_id);
}

std::vector<std::string> list_session_engagement_ids(const std::filesystem::path& sessions_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  // The error_code overloads are used so that a folder that cannot be listed yields an empty list
  // instead of an exception.
  std::filesystem::directory_iterator it(sessions_dir, ec);
  if (ec) return ids;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // An error while advancing ends the listing; the ids collected so far are still returned.
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A name that changes under UTF-8 repair is not valid UTF-8 and is skipped before the id test.
    if (json::to_valid_utf8(name) != name || !is_valid_engagement_id(name)) continue;
    if (!has_metadata(it->path() / MANIFEST_FILE_NAME)) continue;
    ids.push_back(name);
  }
  return ids;
}

namespace detail {

std::expected<std::optional<Manifest>, ManifestError> open_session_manifest_core(const std::filesystem::path& root,
                                                                                 std::string_view engagement_id,
                                                                                 SessionOpenMode mode) {
  auto dir = session_dir(root, engagement_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::filesystem::path path = *dir / MANIFEST_FILE_NAME;
  // IfExists turns a missing file into an empty optional. Create makes the folder and lets open
  // create the file. MustExist fails with SessionMissing.
  switch (mode) {
    case SessionOpenMode::IfExists:
      if (!has_metadata(path)) return std::optional<Manifest>();
      break;
    case SessionOpenMode::Create: {
      std::error_code ec;
      // create_directories succeeds when the folder already exists, so Create can be called for an
      // existing engagement.
      std::filesystem::create_directories(*dir, ec);
      if (ec) return std::unexpected(ManifestError::io(ec.message()));
      break;
    }
    case SessionOpenMode::MustExist:
      if (!has_metadata(path)) return std::unexpected(ManifestError::session_missing(std::string(engagement_id)));
      break;
  }
  auto manifest = Manifest::open(path);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::optional<Manifest>(std::move(*manifest));
}

}  // namespace detail

std::expected<Manifest, ManifestError> create_session_manifest(const std::filesystem::path& root,
                                                               std::string_view engagement_id) {
  auto opened = detail::open_session_manifest_core(root, engagement_id, detail::SessionOpenMode::Create);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Only the IfExists branch returns an empty optional, so in Create mode the inner Manifest is
  // always present.
  return std::move(**opened);
}

}  // namespace lumivar::cache::manifest
