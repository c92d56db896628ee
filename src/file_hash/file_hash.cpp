#include "file_hash/file_hash.h"

#include <cerrno>
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

namespace lumivar::file_hash {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

std::error_code last_os_error() { return {errno, std::system_category()}; }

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
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// Streams `source` through `md` with a zero-filled heap buffer of `buffer_bytes`, handing every
// chunk to `writer` when there is one. Returns the raw digest.
std::expected<std::vector<unsigned char>, FileHashError> digest_stream(const SourceFile& source,
                                                                       const EVP_MD* md,
                                                                       std::size_t buffer_bytes,
                                                                       ChunkWriter* writer) {
  DigestContext ctx(EVP_MD_CTX_new());
  // OpenSSL only fails here when memory runs out.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
    return std::unexpected(
        FileHashError{FileHashErrorKind::Read, std::make_error_code(std::errc::not_enough_memory)});
  std::vector<std::byte> buffer(buffer_bytes);
  while (true) {
    const ssize_t n = ::read(source.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileHashError{FileHashErrorKind::Read, last_os_error()});
    }
    if (n == 0) break;
    const auto chunk = std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
    if (writer != nullptr) {
      if (auto written = writer->write_all(chunk); !written)
        return std::unexpected(FileHashError{FileHashErrorKind::Write, written.error()});
    }
  }
  std::vector<unsigned char> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  digest.resize(length);
  return digest;
}

}  // namespace

std::expected<SourceFile, FileHashError> SourceFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FileHashError{FileHashErrorKind::Open, last_os_error()});
  return SourceFile(fd);
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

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

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return lowercase_hex(std::span<const unsigned char>(digest, length));
}

std::expected<std::string, FileHashError> sha256_file(const std::filesystem::path& path) {
  auto source = SourceFile::open(path);
  if (!source) return std::unexpected(source.error());
  auto digest = digest_stream(*source, EVP_sha256(), SHA256_BUFFER_BYTES, nullptr);
  if (!digest) return std::unexpected(digest.error());
  return lowercase_hex(*digest);
}

std::expected<std::string, FileHashError> sha256_open_file(SourceFile source, ChunkWriter& writer) {
  auto digest = digest_stream(source, EVP_sha256(), SHA256_BUFFER_BYTES, &writer);
  if (!digest) return std::unexpected(digest.error());
  return lowercase_hex(*digest);
}

std::expected<std::string, FileHashError> content_md5_base64(const std::filesystem::path& path) {
  auto source = SourceFile::open(path);
  if (!source) return std::unexpected(source.error());
  auto digest = digest_stream(*source, EVP_md5(), MD5_BUFFER_BYTES, nullptr);
  if (!digest) return std::unexpected(digest.error());
  return standard_base64(*digest);
}

}  // namespace lumivar::file_hash
