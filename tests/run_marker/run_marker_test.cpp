/*
 * Tests the run marker, a small JSON file holding the app version and start time. Covered are its
 * text form, the vetting of a previous version string, and the verdict drawn from a leftover
 * marker. Also covered are the failures logged while reading, writing and removing it, the
 * one-time report for the page, and the boot-time and OS-version helpers. Each verdict case ends
 * with the marker rewritten for the current run, with no temporary file left.
 */
#include "run_marker/run_marker.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/test_environment.h"

namespace lumivar::run_marker {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Fixed clock values in seconds: BOOT is the last OS start and NOW is the current start, which the
// rewritten marker must hold.
constexpr uint64_t BOOT = 1'700'000'000;
constexpr uint64_t NOW = 1'700'050'000;

// Serialising writes both fields compactly in a fixed order. Parsing accepts an object in any
// field order, ignoring unknown fields, or a two-element array of version then seconds. Missing
// and duplicate fields are named in the error. Wrong array lengths, negative seconds, a numeric
// version and non-JSON all fail.
TEST(RunMarkerFile, SerialisesCompactlyAndParsesBothForms) {
  EXPECT_EQ(serialize_run_marker({"0.13.0", 1700000123}),
            R"({"appVersion":"0.13.0","startedAtSecs":1700000123})");
  EXPECT_EQ(parse_run_marker(R"({"startedAtSecs":5,"extra":[1],"appVersion":"1.0"})").value(),
            (RunMarker{"1.0", 5}));
  EXPECT_EQ(parse_run_marker(R"(["1.0", 5])").value(), (RunMarker{"1.0", 5}));
  EXPECT_EQ(parse_run_marker(R"({"appVersion":"1.0"})").error().message,
            "missing field `startedAtSecs`");
  EXPECT_TRUE(parse_run_marker(R"({"appVersion":"1.0","appVersion":"2","startedAtSecs":1})")
                  .error()
                  .message.starts_with("duplicate field `appVersion`"));
  for (const char* bad :
       {"", "not json", R"(["1.0"])", R"(["1.0",5,6])", R"({"appVersion":"1","startedAtSecs":-1})",
        R"({"appVersion":1,"startedAtSecs":1})", "42"}) {
    EXPECT_FALSE(parse_run_marker(bad)) << bad;
  }
}

// 32 characters pass and 33 fail. Empty text, a bare word, a space, an underscore and '+' are
// rejected, while a dotted version with a hyphenated pre-release part is returned unchanged.
TEST(VetPreviousVersion, Rules) {
  EXPECT_EQ(vet_previous_version("0.13.0"), "0.13.0");
  EXPECT_EQ(vet_previous_version("1.2.3-beta.1"), "1.2.3-beta.1");
  EXPECT_EQ(vet_previous_version(std::string(32, '1')), std::string(32, '1'));
  for (const std::string& bad :
       {std::string(""), std::string("beta"), std::string(33, '1'), std::string("1.0 x"),
        std::string("1_0"), std::string("1.0+build")}) {
    EXPECT_FALSE(vet_previous_version(bad)) << bad;
  }
}

struct VerdictCase {
  std::string marker;  // file content; empty = no file
  uint64_t boot;
  RunMarkerVerdictKind kind;
  std::string version;      // expected previous version; empty = absent
  std::string log_message;  // expected run_marker record; empty = none
};

TEST(CheckRunMarker, VerdictTable) {
  using K = RunMarkerVerdictKind;
  // Against BOOT = 1,700,000,000, a marker from this version started at 1,700,000,100, or exactly
  // at BOOT, is Unclean; one started a second earlier is BeforeOsRestart with no version kept.
  // With boot 0, start 1 is not before it, so that row is Unclean. Version "0.12.4" at start 1 is
  // DuringUpdate even though it predates BOOT, so the version is compared first. A version that
  // fails vetting is DuringUpdate and is logged as unknown.
  const std::vector<VerdictCase> cases = {
      {"", BOOT, K::Clean, "", ""},
      {R"({"appVersion":"0.13.0","startedAtSecs":1700000100})", BOOT, K::Unclean, "0.13.0",
       "previous run did not exit cleanly (v0.13.0); os Test OS 1"},
      {R"({"appVersion":"0.13.0","startedAtSecs":1700000000})", BOOT, K::Unclean, "0.13.0",
       "previous run did not exit cleanly (v0.13.0); os Test OS 1"},
      {R"({"appVersion":"0.13.0","startedAtSecs":1699999999})", BOOT, K::BeforeOsRestart, "",
       "previous run ended before the last OS restart"},
      {R"({"appVersion":"0.13.0","startedAtSecs":1})", 0, K::Unclean, "0.13.0",
       "previous run did not exit cleanly (v0.13.0); os Test OS 1"},
      {R"({"appVersion":"0.12.4","startedAtSecs":1})", BOOT, K::DuringUpdate, "0.12.4",
       "previous run ended during an update from v0.12.4"},
      {R"({"appVersion":"beta","startedAtSecs":1700000100})", BOOT, K::DuringUpdate, "",
       "previous run ended during an update from vunknown"},
      {R"({"appVersion":"0.13.0 ","startedAtSecs":1700000100})", BOOT, K::DuringUpdate, "",
       "previous run ended during an update from vunknown"},
      {"not json", BOOT, K::Unclean, "",
       "previous run did not exit cleanly (vunknown); os Test OS 1"},
      {R"({"appVersion":"0.13.0"})", BOOT, K::Unclean, "",
       "previous run did not exit cleanly (vunknown); os Test OS 1"},
  };

  for (const auto& c : cases) {
    TempDir dir;
    const auto app = dir / "app";
    // No file is written for an empty marker, which gives the Clean row.
    if (!c.marker.empty()) write_file(app / "run-marker.json", c.marker);
    testing::CapturedLog log;
    const auto verdict = check_run_marker(app, "0.13.0", NOW, c.boot);
    EXPECT_EQ(verdict.kind, c.kind) << c.marker;
    EXPECT_EQ(verdict.previous_version.value_or(""), c.version) << c.marker;
    // This is checked before log_run_verdict, so any record here would come from reading or
    // writing the marker.
    EXPECT_TRUE(log.records().empty());  // reading and writing went well
    log_run_verdict(verdict, "Test OS 1");
    const auto messages = log.messages("run_marker");
    if (!c.log_message.empty()) {
      EXPECT_EQ(messages, std::vector<std::string>{c.log_message});
    } else {
      EXPECT_TRUE(messages.empty());
    }
    // Every row ends with the marker holding the current version and NOW.
    EXPECT_EQ(read_file(app / "run-marker.json"),
              R"({"appVersion":"0.13.0","startedAtSecs":1700050000})");
    EXPECT_FALSE(std::filesystem::exists(app / "run-marker.json.tmp"));
  }
}

// A directory at the marker path makes both the read and the replace fail. The read failure counts
// as Clean rather than Unclean, and both failures are logged in order.
TEST(CheckRunMarker, UnreadableMarkerIsCleanAndFailedRenameLeavesNoTemporary) {
  TempDir dir;
  // A directory where the marker file should be: the read fails and the rename over it fails.
  write_file(dir / "app/run-marker.json/inside", "x");
  testing::CapturedLog log;
  const auto verdict = check_run_marker(dir / "app", "0.13.0", NOW, BOOT);
  EXPECT_EQ(verdict.kind, RunMarkerVerdictKind::Clean);
  EXPECT_EQ(log.messages("run_marker"),
            (std::vector<std::string>{"could not read run marker", "could not write run marker"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "app/run-marker.json.tmp"));
}

// The app folder cannot be created under a plain file. The verdict is still returned, and the last
// run_marker record reports the failed write.
TEST(CheckRunMarker, UncreatableFolderKeepsVerdict) {
  TempDir dir;
  write_file(dir / "file", "x");
  testing::CapturedLog log;
  EXPECT_EQ(check_run_marker(dir / "file/app", "0.13.0", NOW, BOOT).kind,
            RunMarkerVerdictKind::Clean);
  const auto messages = log.messages("run_marker");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "could not write run marker");
}

// A second removal is quiet, while a marker path that is a non-empty directory gives exactly one
// logged failure.
TEST(RemoveRunMarker, RemovesAndIsQuietWhenMissing) {
  TempDir dir;
  check_run_marker(dir.path(), "0.13.0", NOW, BOOT);
  ASSERT_TRUE(std::filesystem::exists(dir / "run-marker.json"));
  testing::CapturedLog log;
  remove_run_marker(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "run-marker.json"));
  remove_run_marker(dir.path());  // deleted by hand already
  EXPECT_TRUE(log.records().empty());
  // Next start after a clean exit.
  EXPECT_EQ(check_run_marker(dir.path(), "0.13.0", NOW, BOOT).kind, RunMarkerVerdictKind::Clean);

  write_file(dir / "d/run-marker.json/inside", "x");  // cannot be unlinked
  remove_run_marker(dir / "d");
  EXPECT_EQ(log.messages("run_marker"), std::vector<std::string>{"could not remove run marker"});
}

// Eight threads race for the report of an Unclean verdict. Exactly one gets the JSON with the
// previous version and the other seven get "null", so the report can be taken only once.
TEST(TakeUncleanExitReport, ExactlyOnceAcrossThreads) {
  RunMarkerState state("/unused", {RunMarkerVerdictKind::Unclean, "0.13.0"});
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = take_unclean_exit_report(state); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), R"({"previousAppVersion":"0.13.0"})"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "null"), 7);
}

// An Unclean verdict with no version answers "{}" once and then "null". Every other verdict kind
// answers "null" even when it has a version.
TEST(TakeUncleanExitReport, AnswersPerVerdict) {
  using K = RunMarkerVerdictKind;
  RunMarkerState absent_version("/unused", {K::Unclean, std::nullopt});
  EXPECT_EQ(take_unclean_exit_report(absent_version), "{}");
  EXPECT_EQ(take_unclean_exit_report(absent_version), "null");
  for (const auto kind : {K::Clean, K::DuringUpdate, K::BeforeOsRestart}) {
    RunMarkerState state("/unused", {kind, "0.12.4"});
    EXPECT_EQ(take_unclean_exit_report(state), "null");
  }
}

// Boot time is now minus uptime, divided by 1,000: 1,700,000,123,456 - 123,456 =
// 1,700,000,000,000, giving 1,700,000,000. An uptime larger than now gives 0 instead of wrapping.
TEST(BootTime, FromUptimeAndSystem) {
  EXPECT_EQ(boot_time_from_uptime(1'700'000'123'456, 123'456), 1'700'000'000u);
  EXPECT_EQ(boot_time_from_uptime(1'000, 1'001), 0u);
  const uint64_t boot = system_boot_time_secs();
  EXPECT_GT(boot, 0u);
  EXPECT_LE(boot, static_cast<uint64_t>(time_fmt::now().seconds));
}

// PRETTY_NAME is used when present. Otherwise NAME and VERSION are joined by a space with quotes
// removed. A key that merely starts with PRETTY_NAME does not match and gives empty text.
TEST(OsLongVersion, ReadsOsRelease) {
  EXPECT_EQ(os_long_version_from(
                "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_long_version_from("NAME=Fedora\nVERSION=\"39 (Workstation)\"\n"),
            "Fedora 39 (Workstation)");
  EXPECT_EQ(os_long_version_from("PRETTY_NAME_X=1\n"), "");
  EXPECT_FALSE(os_long_version().empty());
}

}  // namespace
}  // namespace lumivar::run_marker
