/*
 * Tests the file digests against OpenSSL's one-shot digest of the same bytes: sha256_file gives
 * lowercase hex, content_md5_base64 gives base64, and sha256_and_md5_file gives both from one
 * call. sha256_open_file takes an opened SourceFile and a ChunkWriter and passes each chunk it
 * hashes to the writer. That lets the tests check the copied contents, open, read and write
 * errors, and that the source descriptor is closed after a failed copy.
 */
#include "file_hash/file_hash.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/test_environment.h"

namespace lumivar::file_hash {
namespace {

using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// Independent reference: OpenSSL's one-shot digest of the whole byte string.
std::string one_shot_sha256_hex(const std::string& bytes) {
  // EVP_MAX_MD_SIZE bounds any digest. n receives the actual length, 32 bytes for SHA-256, and
  // each byte is printed as two lowercase hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string one_shot_md5_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  // A 16-byte MD5 digest encodes to 24 base64 characters plus the NUL that EVP_EncodeBlock writes,
  // well within 64; len excludes the NUL.
  unsigned char out[64] = {};
  const int len = EVP_EncodeBlock(out, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

// Deterministic bytes from a linear congruential step, keeping the top byte of each 32-bit state,
// so every run hashes the same data.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

class CollectingWriter : public ChunkWriter {
 public:
  // Counts every call, the failing one included, so a test can tell at which chunk the copy
  // stopped.
  std::expected<void, std::error_code> write_all(std::span<const std::byte> chunk) override {
    ++writes;
    if (fail_on_write == writes)
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  }
  std::string bytes;
  int writes = 0;
  int fail_on_write = 0;  // 1-based; 0 never fails
};

// Fixed digests of empty input and of abc pin both encodings, and the combined function must agree
// with each single one.
TEST(FileHash, KnownVectors) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  EXPECT_EQ(sha256_file(dir / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(content_md5_base64(dir / "empty").value(), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(sha256_file(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(content_md5_base64(dir / "abc").value(), "kAFQmDzST7DWlj99KOF/cg==");
  for (const char* name : {"empty", "abc"}) {
    const FileDigests both = sha256_and_md5_file(dir / name).value();
    EXPECT_EQ(both.sha256, sha256_file(dir / name).value()) << name;
    EXPECT_EQ(both.md5, content_md5_base64(dir / name).value()) << name;
  }
}

TEST(FileHash, BufferBoundariesMatchOneShotDigest) {
  TempDir dir;
  // Sizes sit one below, at and one above each buffer size, plus two full SHA-256 buffers with a
  // 7-byte tail, so both partial and exactly full final reads are covered.
  for (const std::size_t size :
       {SHA256_BUFFER_BYTES - 1, SHA256_BUFFER_BYTES, SHA256_BUFFER_BYTES + 1, MD5_BUFFER_BYTES - 1,
        MD5_BUFFER_BYTES, MD5_BUFFER_BYTES + 1, 2 * SHA256_BUFFER_BYTES + 7}) {
    const std::string bytes = patterned_bytes(size);
    const auto path = dir / fmt::format("f{}", size);
    write_file(path, bytes);
    EXPECT_EQ(sha256_file(path).value(), one_shot_sha256_hex(bytes)) << size;
    const auto md5 = content_md5_base64(path).value();
    EXPECT_EQ(md5, one_shot_md5_base64(bytes)) << size;
    // Base64 of a 16-byte digest, with padding, is 24 characters.
    EXPECT_EQ(md5.size(), 24u);
    const FileDigests both = sha256_and_md5_file(path).value();
    EXPECT_EQ(both.sha256, sha256_file(path).value()) << size;
    EXPECT_EQ(both.md5, md5) << size;

    CollectingWriter writer;
    auto source = SourceFile::open(path);
    ASSERT_TRUE(source);
    EXPECT_EQ(sha256_open_file(std::move(*source), writer).value(), one_shot_sha256_hex(bytes))
        << size;
    // The writer must receive exactly the hashed bytes, in order.
    EXPECT_EQ(writer.bytes, bytes) << size;
  }
}

TEST(FileHash, MissingFileIsOpenError) {
  TempDir dir;
  for (const auto& result : {sha256_file(dir / "missing"), content_md5_base64(dir / "missing")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FileHashErrorKind::Open);
    EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);
    // The message carries the system text followed by the OS error number.
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
  }
  const auto both = sha256_and_md5_file(dir / "missing");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, FileHashErrorKind::Open);
  EXPECT_EQ(both.error().code, std::errc::no_such_file_or_directory);
}

TEST(FileHash, ReadErrorOfSourceIsReported) {
  TempDir dir;
  // Reading a directory descriptor fails with EISDIR.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  CollectingWriter writer;
  const auto result = sha256_open_file(SourceFile(fd), writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FileHashErrorKind::Read);
  EXPECT_EQ(result.error().code, std::errc::is_a_directory);
  // SourceFile::open accepts a directory, so the failure appears at the first read and is reported
  // as Read, not Open.
  const auto both = sha256_and_md5_open_file(SourceFile::open(dir.path()).value());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, FileHashErrorKind::Read);
  EXPECT_EQ(both.error().code, std::errc::is_a_directory);
}

TEST(FileHash, FailingWriterEndsCopyWithItsErrorAndClosesSource) {
  TempDir dir;
  const auto path = dir / "big";
  // Three buffers of data mean the copy reaches a second write while data remains.
  write_file(path, patterned_bytes(3 * SHA256_BUFFER_BYTES));
  auto source = SourceFile::open(path);
  ASSERT_TRUE(source);
  const int fd = source->fd();
  CollectingWriter writer;
  writer.fail_on_write = 2;
  const auto result = sha256_open_file(std::move(*source), writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FileHashErrorKind::Write);
  EXPECT_EQ(result.error().code, std::errc::no_space_on_device);
  EXPECT_EQ(writer.writes, 2);          // stopped at the failing chunk
  // F_GETFD on the saved descriptor fails once the source is closed, showing that the error path
  // still releases the file.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

TEST(FdChunkWriter, CopiesToDescriptor) {
  TempDir dir;
  const std::string bytes = patterned_bytes(SHA256_BUFFER_BYTES + 3);
  write_file(dir / "src", bytes);
  const int out = ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  FdChunkWriter writer(out);
  const auto digest = sha256_open_file(SourceFile::open(dir / "src").value(), writer);
  ::close(out);
  EXPECT_EQ(digest.value(), one_shot_sha256_hex(bytes));
  EXPECT_EQ(lumivar::testing::read_file(dir / "dst"), bytes);

  // A writer on descriptor -1 reports its write as bad_file_descriptor.
  FdChunkWriter closed(-1);
  const std::byte one{1};
  EXPECT_EQ(closed.write_all(std::span(&one, 1)).error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace lumivar::file_hash
