// Fuzz target of the trusted-roots file: the bytes are the text of trusted-roots.v1, written to a
// scratch app data folder. Every record loaded has an absolute path without NUL or line break,
// and records written back in the file's own form load the same. Recording a folder as a staging
// root keeps the other kinds' records in order and puts the folder last; a path check answers a
// path under a root or a refusal with a message.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "../fuzz_support.h"
#include "commands/configured_roots/configured_roots.h"

namespace roots = lumivar::commands::configured_roots;
namespace fs = std::filesystem;

namespace {

using lumivar::fuzz::require;
using lumivar::fuzz::write_bytes;

const fs::path& app_data() { return lumivar::fuzz::scratch_folder("trusted_roots"); }

std::vector<roots::TrustedRoot> other_kinds(const std::vector<roots::TrustedRoot>& all) {
  std::vector<roots::TrustedRoot> out;
  std::ranges::copy_if(all, std::back_inserter(out), [](const roots::TrustedRoot& r) {
    return r.kind != roots::ConfiguredRootKind::Staging;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = app_data() / roots::TRUSTED_ROOTS_FILE;
  write_bytes(file, std::string_view(reinterpret_cast<const char*>(data), size));

  const std::vector<roots::TrustedRoot> loaded = roots::load_trusted_roots(app_data());
  std::string rewritten = fmt::format("{}\n", roots::TRUSTED_ROOTS_HEADER);
  for (const auto& root : loaded) {
    const std::string& path = root.path.native();
    require(path.starts_with('/') &&
            path.find_first_of(std::string_view("\0\n", 2)) == std::string::npos);
    rewritten += fmt::format("{}\t{}\n", roots::configured_root_kind_text(root.kind), path);
  }

  for (const auto kind :
       {roots::ConfiguredRootKind::Staging, roots::ConfiguredRootKind::EditorInbox}) {
    const std::string probe = loaded.empty() ? "/" : loaded.front().path.native() + "/x";
    auto checked = roots::check_path_under_configured_roots(app_data(), kind, probe);
    if (!checked) require(!checked.error().empty());
  }

  write_bytes(file, rewritten);
  require(roots::load_trusted_roots(app_data()) == loaded);

  const fs::path picked = app_data() / "picked";
  std::error_code ec;
  fs::create_directory(picked, ec);
  auto recorded =
      roots::record_trusted_root(app_data(), roots::ConfiguredRootKind::Staging, picked);
  require(recorded.has_value());
  const std::vector<roots::TrustedRoot> after = roots::load_trusted_roots(app_data());
  require(!after.empty() &&
          after.back() == roots::TrustedRoot{roots::ConfiguredRootKind::Staging, *recorded});
  require(other_kinds(after) == other_kinds(loaded));
  return 0;
}
