/*
 * Loads scoring profiles from built-in preset texts, from files read with POSIX open and read, or
 * from the path in SCORING_PROFILE_PATH. Every source ends in parse_profile_toml, which runs
 * detail::read_profile_document and then validate_profile. resolve_cull_profile chooses the
 * source: a given name is tried first as a preset and then as a path; without a name it uses the
 * environment variable if set, and otherwise the lifestyle preset. File bytes must be valid UTF-8
 * before parsing, and read or open failures become Io errors that name the path.
 */
#include "imaging/culling/scoring_profile/scoring_profile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "imaging/culling/scoring_profile/toml_reader_internal.h"
#include "json/strict_json.h"
#include "lib/logging.h"

namespace lumivar::imaging::culling::scoring_profile {
namespace {

constexpr std::string_view STUDIO_PRESET_NAME = "studio";
constexpr std::string_view LIFESTYLE_PRESET_NAME = "lifestyle";
constexpr std::string_view RESOLVE_LOG_TARGET = "imaging::finalize";
// The read buffer grows by this many bytes per read call.
constexpr size_t READ_CHUNK_BYTES = 64 * 1024;

// Owns one open file descriptor and closes it on destruction.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class FileDescriptor {
 public:
  // Takes any value, including the -1 of a failed open; the destructor skips negative values, so
  // nothing is closed then.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so only one object ever closes a given descriptor.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file as bytes, or the system's error for the failed open or read (a folder fails
// on the read).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  // The system would read the name only up to a NUL byte, which names another file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes;
  // Each pass grows the buffer by one chunk, reads into the new tail, then trims to what was read;
  // for instance, a 100,000-byte file read in full chunks ends after reads of 65,536, 34,464 and 0
  // bytes.
  for (;;) {
    const size_t used = bytes.size();
    bytes.resize(used + READ_CHUNK_BYTES);
    const ssize_t count = ::read(file.get(), bytes.data() + used, READ_CHUNK_BYTES);
    if (count < 0) {
      // An interrupted read drops the unused chunk and retries, so the buffer never keeps unread
      // space.
      if (errno == EINTR) {
        bytes.resize(used);
        continue;
      }
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    bytes.resize(used + static_cast<size_t>(count));
    // A zero count is end of file; the resize above has already removed the spare chunk.
    if (count == 0) return bytes;
  }
}

// Bytes count as valid when to_valid_utf8 returns them unchanged.
bool is_valid_utf8(std::string_view bytes) { return json::to_valid_utf8(bytes) == bytes; }

std::unexpected<ScoringProfileError> io_error(const std::filesystem::path& path,
                                              std::string_view reason) {
  // The path goes through to_valid_utf8 so the message stays UTF-8 even for a file name that is
  // not.
  return std::unexpected(
      ScoringProfileError{ScoringProfileErrorKind::Io,
                          fmt::format("{}: {}", json::to_valid_utf8(path.native()), reason)});
}

}  // namespace

std::expected<TomlProfileFile, ScoringProfileError> parse_profile_toml(std::string_view text) {
  auto profile = detail::read_profile_document(text);
  if (!profile) {
    // Parse errors keep the reader's line and column alongside its message.
    detail::DocumentError& error = profile.error();
    return std::unexpected(ScoringProfileError{ScoringProfileErrorKind::Parse, std::move(error.message),
                                               error.line, error.column});
  }
  // Validation runs only on a fully read document and returns its first failing check.
  if (auto valid = validate_profile(*profile); !valid) return std::unexpected(valid.error());
  return std::move(*profile);
}

std::expected<TomlProfileFile, ScoringProfileError> load_preset_profile(std::string_view name) {
  // The preset text is parsed and validated again on every call; nothing is cached.
  if (name == STUDIO_PRESET_NAME) return parse_profile_toml(STUDIO_PRESET_TOML);
  if (name == LIFESTYLE_PRESET_NAME) return parse_profile_toml(LIFESTYLE_PRESET_TOML);
  return std::unexpected(ScoringProfileError{ScoringProfileErrorKind::Unknown, std::string(name)});
}

std::expected<TomlProfileFile, ScoringProfileError> load_profile_from_path(
    const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return io_error(path, bytes.error().message());
  if (!is_valid_utf8(*bytes)) return io_error(path, "file content is not valid UTF-8");
  return parse_profile_toml(*bytes);
}

std::expected<TomlProfileFile, ScoringProfileError> resolve_cull_profile(
    const std::optional<std::string>& profile_name) {
  // Read at every call; a value that is not UTF-8 counts as unset, an empty one as set.
  std::optional<std::string> env_path;
  // getenv needs a NUL-terminated name, so the string_view constant is copied into a std::string
  // first.
  if (const char* value = std::getenv(std::string(SCORING_PROFILE_PATH_ENV).c_str());
      value != nullptr && is_valid_utf8(value)) {
    env_path = value;
  }

  if (profile_name) {
    const std::string& name = *profile_name;
    auto preset = load_preset_profile(name);
    if (preset) {
      log::info(RESOLVE_LOG_TARGET,
                fmt::format("cull profile resolved: source=embedded name={}", name));
      return preset;
    }
    // Any error other than Unknown means a built-in preset failed to parse or validate; it is
    // returned without trying the name as a path.
    if (preset.error().kind != ScoringProfileErrorKind::Unknown) return preset;
    auto from_path = load_profile_from_path(name);
    if (!from_path) {
      // The path error is folded into an Unknown error, its full message embedded after the name.
      return std::unexpected(ScoringProfileError{
          ScoringProfileErrorKind::Unknown,
          fmt::format("{} is not a recognised preset name and could not be loaded as a path: {}",
                      name, from_path.error().message())});
    }
    log::info(RESOLVE_LOG_TARGET, fmt::format("cull profile resolved: source=path path={}", name));
    return from_path;
  }

  if (env_path) {
    auto from_env = load_profile_from_path(*env_path);
    if (from_env) {
      log::info(RESOLVE_LOG_TARGET,
                fmt::format("cull profile resolved: source=env-var path={}", *env_path));
    }
    // The file's error goes back unchanged; the lifestyle preset is not used as a fallback.
    return from_env;
  }

  // The default when no name is given and the environment variable is unset or not UTF-8.
  auto lifestyle = parse_profile_toml(LIFESTYLE_PRESET_TOML);
  if (lifestyle) {
    log::info(RESOLVE_LOG_TARGET,
              fmt::format("cull profile resolved: source=embedded name={}", LIFESTYLE_PRESET_NAME));
  }
  return lifestyle;
}

}  // namespace lumivar::imaging::culling::scoring_profile
