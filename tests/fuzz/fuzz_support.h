// Helpers of the fuzz targets: a property that does not hold traps, and a target that reads files
// gets a scratch folder of its own.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace lumivar::fuzz {

inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The scratch folder "fuzz_{name}.{process id}" of this process, in memory where possible (every
// save is flushed to disk), made on the first call; one per process. libFuzzer ends the process
// without running exit handlers, so the folders of processes that have ended are removed here.
inline const std::filesystem::path& scratch_folder(std::string_view name) {
  namespace fs = std::filesystem;
  static const fs::path dir = [name] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string prefix = "fuzz_" + std::string(name) + ".";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string entry_name = entry.path().filename().string();
      if (!entry_name.starts_with(prefix)) continue;
      const long pid = std::strtol(entry_name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
    }
    const fs::path own = base / (prefix + std::to_string(::getpid()));
    fs::remove_all(own, ec);
    if (!fs::create_directory(own, ec)) __builtin_trap();
    return own;
  }();
  return dir;
}

inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(out.good());
}

}  // namespace lumivar::fuzz
