#include "commands/export_logs/export_logs.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <zip.h>

#include "commands/ipc_path/ipc_path.h"
#include "commands/state_file/state_file.h"
#include "lib/command_context.h"
#include "lib/dispatch.h"

namespace lumivar::commands::export_logs {
namespace {

namespace fs = std::filesystem;
using imaging::ImagingError;
using imaging::ImagingErrorKind;

constexpr int DEFLATE_LEVEL = 6;
// 1980-01-01 00:00:00, the earliest date a ZIP entry can carry (MS-DOS date and time fields).
constexpr zip_uint16_t EARLIEST_DOS_DATE = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t EARLIEST_DOS_TIME = 0;
// Without the large-file extension an entry holds at most this many bytes.
constexpr uint64_t MAX_ENTRY_BYTES = std::numeric_limits<uint32_t>::max();
// An archive without entries: the end-of-central-directory record alone. libzip writes no file
// for an empty archive, so this one is written directly.
constexpr std::string_view EMPTY_ARCHIVE{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

ImagingError io_error(int error_number) {
  return ImagingError::file_io(std::error_code(error_number, std::generic_category()));
}

ImagingError zip_error(zip_t* archive) {
  return ImagingError::make(ImagingErrorKind::ZipCreation, zip_strerror(archive));
}

struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDiscarder>;

struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};

// The file's bytes, read through a descriptor that does not follow a link swapped in after the
// listing. Errors: FileIo.
std::expected<std::pair<std::unique_ptr<void, MallocFree>, size_t>, ImagingError> read_file(
    const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(io_error(error));
  }
  if (static_cast<uint64_t>(st.st_size) > MAX_ENTRY_BYTES) {
    ::close(fd);
    return std::unexpected(io_error(EFBIG));
  }
  const size_t capacity = static_cast<size_t>(st.st_size);
  std::unique_ptr<void, MallocFree> buffer(std::malloc(capacity == 0 ? 1 : capacity));
  size_t filled = 0;
  while (filled < capacity) {
    const ssize_t n = ::read(fd, static_cast<char*>(buffer.get()) + filled, capacity - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(io_error(error));
    }
    if (n == 0) break;  // shrank since fstat: what is there now is the content
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::make_pair(std::move(buffer), filled);
}

// Adds one file as an entry. Errors: FileIo (reading), ZipCreation (adding).
std::expected<void, ImagingError> add_entry(zip_t* archive, const fs::path& file) {
  auto content = read_file(file);
  if (!content) return std::unexpected(content.error());
  // libzip takes the buffer (and frees it) only when it holds bytes; an empty one stays ours.
  const bool hand_over = content->second > 0;
  zip_source_t* source =
      zip_source_buffer(archive, hand_over ? content->first.get() : nullptr, content->second, hand_over ? 1 : 0);
  if (source == nullptr) return std::unexpected(zip_error(archive));
  if (hand_over) content->first.release();  // the source frees it
  const std::string name = ipc_path::path_text(file.filename());
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return std::unexpected(zip_error(archive));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
      zip_file_set_dostime(archive, entry, EARLIEST_DOS_TIME, EARLIEST_DOS_DATE, 0) != 0) {
    return std::unexpected(zip_error(archive));
  }
  return {};
}

// Fills the archive at `tmp` (an empty file) with the log folder's files.
std::expected<void, ImagingError> write_archive(const fs::path& log_dir, const fs::path& tmp) {
  int open_error = 0;
  ArchiveHandle archive(zip_open(tmp.c_str(), ZIP_TRUNCATE, &open_error));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    ImagingError failure =
        ImagingError::make(ImagingErrorKind::ZipCreation, zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) return std::unexpected(ImagingError::file_io(status_ec));
    // Folders and links are left out; so is anything else that is not a plain file (a pipe
    // would block the read).
    if (!fs::is_regular_file(status)) continue;
    if (auto added = add_entry(archive.get(), it->path()); !added)
      return std::unexpected(added.error());
  }
  if (ec) return std::unexpected(ImagingError::file_io(ec));
  if (zip_get_num_entries(archive.get(), 0) == 0) {
    if (!state_file::write_private_file(tmp, EMPTY_ARCHIVE)) return std::unexpected(io_error(EIO));
    return {};
  }
  if (zip_close(archive.get()) != 0) return std::unexpected(zip_error(archive.get()));
  archive.release();  // closed
  return {};
}

// Errors: DirectoryNotFound with the folder's path when its metadata cannot be read.
std::expected<void, ImagingError> ensure_log_dir(const fs::path& log_dir) {
  std::error_code ec;
  if (!fs::exists(fs::status(log_dir, ec)))
    return std::unexpected(
        ImagingError::make(ImagingErrorKind::DirectoryNotFound, ipc_path::path_text(log_dir)));
  return {};
}

lib::CommandOutcome export_logs_command(lib::CommandContext& ctx, const lib::CommandArgs&) {
  auto app_data = ctx.app_data_dir();
  if (!app_data) {
    return std::unexpected(lib::command_error_from_imaging_error(
        ImagingError::make(ImagingErrorKind::PathResolve, "log dir")));
  }
  const fs::path log_dir = *app_data / "logs";
  if (auto missing = ensure_log_dir(log_dir); !missing) {
    return std::unexpected(lib::command_error_from_imaging_error(missing.error()));
  }
  auto desktop = desktop_dir();
  if (!desktop) {
    return std::unexpected(lib::command_error_from_imaging_error(
        ImagingError::make(ImagingErrorKind::PathResolve, "desktop dir")));
  }
  auto archive = export_logs_to(log_dir, *desktop);
  if (!archive) return std::unexpected(lib::command_error_from_imaging_error(archive.error()));
  return json::OrderedJson(ipc_path::path_text(*archive));
}

}  // namespace

std::expected<fs::path, std::string> desktop_dir() {
  if (const gchar* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
      desktop != nullptr && *desktop != '\0') {
    return fs::path(desktop);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(std::string("no home folder"));
  return fs::path(home) / "Desktop";
}

std::expected<fs::path, ImagingError> export_logs_to(const fs::path& log_dir,
                                                     const fs::path& desktop) {
  if (auto missing = ensure_log_dir(log_dir); !missing) return std::unexpected(missing.error());
  std::error_code ec;
  // A desktop folder is not a given on every Linux desktop; the archive needs one.
  fs::create_directories(desktop, ec);
  if (ec) return std::unexpected(ImagingError::file_io(ec));

  const fs::path target = desktop / LOG_ARCHIVE_NAME;
  std::string tmp_name = target.native() + ".XXXXXX";
  const int fd = ::mkstemp(tmp_name.data());
  if (fd < 0) return std::unexpected(io_error(errno));
  ::close(fd);
  const fs::path tmp(tmp_name);
  auto written = write_archive(log_dir, tmp);
  if (written) {
    if (auto replaced = state_file::replace_file(tmp, target); !replaced)
      written = std::unexpected(ImagingError::file_io(replaced.error()));
  }
  if (!written) {
    fs::remove(tmp, ec);
    return std::unexpected(written.error());
  }
  return target;
}

void register_export_logs_commands(lib::CommandRegistry& registry) {
  registry.add("export_logs", lib::CommandMode::Blocking, export_logs_command);
}

}  // namespace lumivar::commands::export_logs
