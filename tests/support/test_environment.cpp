/*
 * Gives each test process a private temporary root, made once with mkdtemp, which holds the
 * isolated HOME and every TempDir. The global gtest environment points HOME and the XDG variables
 * there before tests run, and removes the root afterwards. Small whole-file read and write helpers
 * complete the file.
 */
#include "support/test_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace lumivar::testing {
namespace {

std::filesystem::path make_process_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivar-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place. Without a root no test could run isolated, so the process
  // aborts.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

const std::filesystem::path& process_root() {
  // The root is made on first use only, so every caller sees the same folder.
  static const std::filesystem::path root = make_process_root();
  return root;
}

// Points HOME and the XDG folders into the process root before any test runs, and removes the
// root when the process ends.
class IsolatedHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto home = process_root() / "home";
    // The folders exist before the variables point at them.
    std::filesystem::create_directories(home / ".local/share");
    std::filesystem::create_directories(home / ".cache");
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / "Desktop");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DESKTOP_DIR", (home / "Desktop").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(process_root(), ec);
  }
};

std::atomic<unsigned> next_temp_id{0};

}  // namespace

void install_test_environment() {
  ::testing::AddGlobalTestEnvironment(new IsolatedHomeEnvironment);  // gtest takes ownership
}

TempDir::TempDir() {
  // The atomic counter gives names t0, t1, ..., unique within the process even when TempDirs are
  // made from several threads.
  path_ = process_root() / ("t" + std::to_string(next_temp_id.fetch_add(1)));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form of remove_all does not throw, so destruction never throws.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path test_home() { return process_root() / "home"; }

std::filesystem::path test_data_dir() { return LUMIVAR_TEST_DATA_DIR; }

std::filesystem::path camera_samples_dir() { return LUMIVAR_CAMERA_SAMPLES_DIR; }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // When the file could not be opened nothing is copied, and the result is empty.
  s << in.rdbuf();
  return s.str();
}

}  // namespace lumivar::testing
