// A small volume for tests of a full disk: a tmpfs of a few kilobytes, mounted in a private mount
// namespace so that nothing outside the test sees it. A mount namespace cannot be entered by a
// process that runs threads, so the test runs again in a child process made for it:
//
//   const auto volume = testing::small_volume_for_test(64 * 1024);
//   if (!volume.unavailable.empty()) GTEST_SKIP() << volume.unavailable;
//   if (!volume.path) return;  // this process only watched the child run the test
//   ... the test, with *volume.path as the small volume ...
//
// In the test process the call runs the current test in a child process (the same test program,
// only this test) inside a new mount namespace with the tmpfs mounted at a fresh folder, waits for
// it, fails the test when the child failed (its output shows above), and returns no path. In that
// child the call returns the mounted folder. Where no mount namespace or tmpfs can be made (no
// privilege, a container that forbids it), it returns the reason in `unavailable`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumivar::testing {

struct SmallVolume {
  std::optional<std::filesystem::path> path;  // in the child: the folder the tmpfs is mounted at
  std::string unavailable;                    // why no small volume could be made; empty otherwise
};

SmallVolume small_volume_for_test(uint64_t size_bytes);

}  // namespace lumivar::testing
