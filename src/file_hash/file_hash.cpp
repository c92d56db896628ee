/*
 * Hashes files with OpenSSL digests and gives SHA-256 as lowercase hex and MD5 as standard base64.
 * SourceFile::open gives an owned read-only descriptor, and digest_stream reads it chunk by chunk
 * into every requested digest. It can also hand each chunk to a ChunkWriter, so copying a file and
 * hashing it take a single pass. The public functions choose the digest and the buffer size, then
 * encode the raw result. Failures carry the kind Open, Read or Write with the operating-system
 * error, and interrupted calls are retried.
 */
#include "file_hash/file_hash.h"

#include <array>
#include <cerrno>
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

namespace lumivar::file_hash {
namespace {

// Frees the context when its unique_ptr is destroyed, so the early error returns in digest_stream
// leak nothing.
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

// Each byte becomes two digits, high nibble first: 0x3A gives "3a".
std::string lowercase_hex(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    text.push_back(DIGITS[b >> 4]);
    text.push_back(DIGITS[b & 0x0F]);
  }
  return text;
}

std::string standard_base64(std::span<const unsigned char> bytes) {
  // Four characters for every started group of three bytes: a 16-byte MD5 digest gives 4 * ((16 +
  // 2) / 3) = 24 characters, ending in "==".
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  // Trims the string to the character count EVP_EncodeBlock reports.
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// Streams `source` through every digest of `mds` with a zero-filled heap buffer of `buffer_bytes`,
// handing every chunk to `writer` when there is one. Returns the raw digests in the order of `mds`.
std::expected<std::vector<std::vector<unsigned char>>, FileHashError> digest_stream(
    const SourceFile& source, std::span<const EVP_MD* const> mds, std::size_t buffer_bytes,
    ChunkWriter* writer) {
  // One context per digest, in the order of `mds`, so the results line up with `mds` by index.
  std::vector<DigestContext> contexts;
  for (const EVP_MD* md : mds) {
    DigestContext& ctx = contexts.emplace_back(EVP_MD_CTX_new());
    // OpenSSL only fails here when memory runs out.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
      return std::unexpected(FileHashError{FileHashErrorKind::Read,
                                           std::make_error_code(std::errc::not_enough_memory)});
  }
  // Allocated once and reused for every read.
  std::vector<std::byte> buffer(buffer_bytes);
  while (true) {
    const ssize_t n = ::read(source.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileHashError{FileHashErrorKind::Read, last_os_error()});
    }
    // A read of zero bytes is end of file; an empty file yields the digests of empty input.
    if (n == 0) break;
    const auto chunk = std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n));
    // Every digest is fed a chunk before the writer sees it; a refused write returns the error and
    // discards the digests.
    for (const DigestContext& ctx : contexts)
      EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
    if (writer != nullptr) {
      if (auto written = writer->write_all(chunk); !written)
        return std::unexpected(FileHashError{FileHashErrorKind::Write, written.error()});
    }
  }
  std::vector<std::vector<unsigned char>> digests;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // Sized to the digest's size, then trimmed to the length that finalisation reports.
    std::vector<unsigned char>& digest =
        digests.emplace_back(static_cast<std::size_t>(EVP_MD_get_size(mds[i])));
    unsigned int length = 0;
    EVP_DigestFinal_ex(contexts[i].get(), digest.data(), &length);
    digest.resize(length);
  }
  return digests;
}

// One digest of `source`, as digest_stream.
std::expected<std::vector<unsigned char>, FileHashError> digest_one(const SourceFile& source,
                                                                    const EVP_MD* md,
                                                                    std::size_t buffer_bytes,
                                                                    ChunkWriter* writer) {
  const std::array mds{md};
  auto digests = digest_stream(source, mds, buffer_bytes, writer);
  if (!digests) return std::unexpected(digests.error());
  // The front element exists because digest_stream returns one digest per entry of `mds`.
  return std::move(digests->front());
}

}  // namespace

std::expected<SourceFile, FileHashError> SourceFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into child processes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FileHashError{FileHashErrorKind::Open, last_os_error()});
  return SourceFile(fd);
}

// A negative fd_ marks a moved-from object, so a descriptor is never closed twice.
SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes its own descriptor before taking the other one; the other is left at -1.
SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A write may accept fewer bytes than asked, so the loop advances by n: with a 65536-byte chunk
// and n = 40000, the next write sends the remaining 25536.
std::expected<void, std::error_code> FdChunkWriter::write_all(std::span<const std::byte> chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    chunk = chunk.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Hashes bytes in memory; there is no I/O, so there is no error path.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return lowercase_hex(std::span<const unsigned char>(digest, length));
}

std::expected<std::string, FileHashError> sha256_file(const std::filesystem::path& path) {
  auto source = SourceFile::open(path);
  if (!source) return std::unexpected(source.error());
  auto digest = digest_one(*source, EVP_sha256(), SHA256_BUFFER_BYTES, nullptr);
  if (!digest) return std::unexpected(digest.error());
  return lowercase_hex(*digest);
}

// Takes the source by value, so its descriptor is closed on return; every chunk is also handed to
// `writer`.
std::expected<std::string, FileHashError> sha256_open_file(SourceFile source, ChunkWriter& writer) {
  auto digest = digest_one(source, EVP_sha256(), SHA256_BUFFER_BYTES, &writer);
  if (!digest) return std::unexpected(digest.error());
  return lowercase_hex(*digest);
}

std::expected<std::string, FileHashError> content_md5_base64(const std::filesystem::path& path) {
  auto source = SourceFile::open(path);
  if (!source) return std::unexpected(source.error());
  auto digest = digest_one(*source, EVP_md5(), MD5_BUFFER_BYTES, nullptr);
  if (!digest) return std::unexpected(digest.error());
  return standard_base64(*digest);
}

// Both digests come from one read pass over the descriptor, encoded as sha256_hex and
// content_md5_base64 encode them.
std::expected<FileDigests, FileHashError> sha256_and_md5_open_file(const SourceFile& source) {
  const std::array mds{EVP_sha256(), EVP_md5()};
  auto digests = digest_stream(source, mds, SHA256_BUFFER_BYTES, nullptr);
  if (!digests) return std::unexpected(digests.error());
  return FileDigests{lowercase_hex((*digests)[0]), standard_base64((*digests)[1])};
}

std::expected<FileDigests, FileHashError> sha256_and_md5_file(const std::filesystem::path& path) {
  // The descriptor is closed when `source` goes out of scope at the end of the call.
  auto source = SourceFile::open(path);
  if (!source) return std::unexpected(source.error());
  return sha256_and_md5_open_file(*source);
}

}  // namespace lumivar::file_hash
