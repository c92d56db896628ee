// Test environment: every test process runs with HOME and the XDG folders pointing into a fresh
// temporary folder that is removed when the process ends, so no test touches the real user's
// files. TempDir gives a test its own scratch folder.
#pragma once

#include <filesystem>
#include <string>

namespace lumivar::testing {

// A fresh folder under the process's temporary root, removed with its content on destruction.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Registers the environment that isolates HOME and XDG; called by the test main.
void install_test_environment();

// The temporary HOME of this test process.
std::filesystem::path test_home();

// Folder of checked-in test data (tests/data).
std::filesystem::path test_data_dir();

// Folder of the real camera sample files.
std::filesystem::path camera_samples_dir();

// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace lumivar::testing
