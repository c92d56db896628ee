// A real S3-compatible object store for tests and benchmarks: s3rver (installed by
// scripts/install-deps.sh into .deps/node) started with node on 127.0.0.1 on a free port, with
// one bucket, storing into a folder of the caller's. It stops when the object is destroyed.
// Presigned PUT URLs for it come from boto3 (signature v4) through presign_put_urls.py.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lumivar::testing {

// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class S3rverProcess {
 public:
  // Starts the store with bucket `bucket` in `data_dir`; throws std::runtime_error when it does
  // not come up (the caller's test fails).
  S3rverProcess(const std::filesystem::path& data_dir, std::string bucket);
  ~S3rverProcess();
  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;

  int port() const { return port_; }
  const std::string& bucket() const { return bucket_; }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string bucket_;
};

// Presigned PUT URLs for `bucket` at `endpoint`, one per (key, Content-MD5) pair, in order.
// Throws std::runtime_error when the signer fails.
std::vector<std::string> presign_put_urls(const std::string& endpoint, const std::string& bucket,
                                          const std::vector<std::pair<std::string, std::string>>& keys_and_md5);

}  // namespace lumivar::testing
