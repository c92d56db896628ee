/*
 * Writes or copies a file under a fresh temporary sibling name built from the file name, the
 * process id and a counter, then renames it over the target. create_temp_sibling is the shared
 * retry loop: the callback creates the file exclusively, and only a taken name leads to another
 * attempt. write_temp_sibling leaves a complete temporary file that the caller must pass to
 * replace_with_temp; write_file_atomically and copy_file_atomically make both calls.
 * remove_dead_temp_siblings deletes names of the same pattern whose process id no longer runs.
 */
#include "imaging/media/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include "imaging/media/file_copy.h"
#include "imaging/media/temp_writer.h"

namespace lumivar::imaging::media {
namespace {

// Fresh temporary names tried before a write fails.
constexpr int TEMP_NAME_ATTEMPTS = 16;

// Only uniqueness of the numbers matters, so relaxed ordering suffices.
std::atomic<uint64_t> g_temp_counter{0};

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A new temporary sibling of `path`, made by `create(temp)`, which creates the file exclusively
// and fails with file_exists when the name is taken. The file is never written through whatever
// stands at a name: a name taken already (left by a dead process whose id this one reuses, or a
// link planted there) gets the next one.
template <class Create>
std::expected<std::filesystem::path, std::error_code> create_temp_sibling(
    const std::filesystem::path& path, Create&& create) {
  // Any error other than file_exists returns at once; after 16 taken names the 16th file_exists
  // error is returned.
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path temp = temp_sibling_path(path);
    const std::expected<void, std::error_code> created = create(temp);
    if (created) return temp;
    if (created.error() != std::errc::file_exists || attempt == TEMP_NAME_ATTEMPTS)
      return std::unexpected(created.error());
  }
}

}  // namespace

std::filesystem::path temp_sibling_path(const std::filesystem::path& path) {
  // Example: "/c/a.jpg" with pid 99 and counter 3 gives "/c/a.jpg.99-3.tmp"; "/c/" has no file
  // name and gives "/c/cache.99-3.tmp".
  const std::string name = path.has_filename() ? path.filename().string() : std::string("cache");
  const uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return path.parent_path() / fmt::format("{}.{}-{}.tmp", name, ::getpid(), n);
}

std::expected<std::filesystem::path, std::error_code> write_temp_sibling(
    const std::filesystem::path& path, std::span<const uint8_t> bytes, WriteDurability durability) {
  int fd = -1;
  // The lambda stores the descriptor in `fd` for the write loop below; O_EXCL makes any entry
  // already at the name, a link included, fail with file_exists.
  const auto created = create_temp_sibling(
      path, [&](const std::filesystem::path& temp) -> std::expected<void, std::error_code> {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(last_error());
        return {};
      });
  if (!created) return std::unexpected(created.error());
  const std::filesystem::path& temp = *created;
  // Closes and unlinks the temporary file, so a failed write leaves nothing behind.
  const auto fail = [&](std::error_code ec) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  size_t done = 0;
  // Loops over short writes and retries a write interrupted by a signal.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    done += static_cast<size_t>(n);
  }
  if (durability == WriteDurability::Synced && ::fsync(fd) != 0) return fail(last_error());
  // A failing close also discards the temporary file; this path does not use `fail`, which would
  // close the descriptor a second time.
  if (::close(fd) != 0) {
    const std::error_code ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  return temp;
}

std::expected<void, std::error_code> replace_with_temp(const std::filesystem::path& temp,
                                                       const std::filesystem::path& path) {
  // The temporary file is a sibling in the same folder, so the POSIX rename replaces the target in
  // one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

void remove_dead_temp_siblings(const std::filesystem::path& path) {
  if (!path.has_filename()) return;
  // The trailing dot keeps "a.jpg" from matching siblings of "a.jpgx".
  const std::string prefix = path.filename().string() + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // "{pid}-{counter}" between the prefix and ".tmp".
    const auto pid = writer_of_ids(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4));
    // Names that do not parse are skipped, as are those of this process and of live processes.
    if (!pid || *pid == static_cast<uint64_t>(::getpid()) || process_exists(*pid)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

std::expected<void, std::error_code> copy_file_atomically(const std::filesystem::path& source,
                                                          const std::filesystem::path& path) {
  const auto temp = create_temp_sibling(
      path, [&](const std::filesystem::path& t) { return copy_to_new_file(source, t); });
  if (!temp) return std::unexpected(temp.error());
  return replace_with_temp(*temp, path);
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const uint8_t> bytes,
                                                           WriteDurability durability) {
  auto temp = write_temp_sibling(path, bytes, durability);
  if (!temp) return std::unexpected(temp.error());
  return replace_with_temp(*temp, path);
}

}  // namespace lumivar::imaging::media
