/*
 * Tests the store of pending sign-ins kept in pending-oauth.json under app data.
 * write_pending_oauth checks an entry's form and rewrites the file, take_pending_oauth removes and
 * answers the entry for a state, count_pending_oauth counts stored keys, and
 * decode_pending_oauth_entry reads one entry in object or array form. Each write first drops
 * entries already expired at the given now, then keeps at most sixteen, dropping the earliest
 * expiry first. The last test drives the three commands through the program runner and compares
 * standard output.
 */
#include "commands/pending_oauth/pending_oauth.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::commands::pending_oauth {
namespace {

namespace fs = std::filesystem;
using lumivar::testing::read_file;
using lumivar::testing::TempDir;
using lumivar::testing::write_file;

// A fixed current time passed to every write, so expiry checks do not depend on the clock.
constexpr double NOW = 1'700'000'000'000.0;

// Builds an entry with a 64-character verifier, so tests vary only the state, the expiry and the
// retry count.
PendingOAuthEntry entry(std::string state, double expires_at,
                        std::optional<uint32_t> retries = std::nullopt) {
  return PendingOAuthEntry{std::move(state), std::string(64, 'v'), expires_at, retries};
}

class PendingOAuth : public ::testing::Test {
 protected:
  // Reads the store file as text, so tests can compare its exact bytes.
  std::string file() const { return read_file(app_data_ / "pending-oauth.json"); }
  const fs::path& dir() const { return app_data_.path(); }
  TempDir app_data_;
};

// Refused forms are: an empty state; a state over 512 bytes; a state with whitespace, control or
// non-ASCII bytes; an empty verifier or one with a space; and an expiry of zero or below. Each
// fails with code Internal and the same message, and the file stays byte-identical. The limits are
// inclusive: 512 printable characters pass, and so does a single punctuation character.
TEST_F(PendingOAuth, FormRulesRefuseBadEntriesWithoutTouchingTheFile) {
  ASSERT_TRUE(write_pending_oauth(dir(), entry("kept", NOW + 1), NOW).has_value());
  const std::string before = file();
  const PendingOAuthEntry refused[] = {
      entry("", NOW + 1),
      entry(std::string(513, 's'), NOW + 1),
      entry("a b", NOW + 1),
      entry("a\tb", NOW + 1),
      entry("a\x7f", NOW + 1),
      entry("caf\xc3\xa9", NOW + 1),
      {"s", "", NOW + 1, std::nullopt},
      {"s", "v v", NOW + 1, std::nullopt},
      entry("s", 0),
      entry("s", -5),
  };
  for (const auto& e : refused) {
    const auto result = write_pending_oauth(dir(), e, NOW);
    ASSERT_FALSE(result.has_value()) << e.state;
    EXPECT_EQ(result.error().code, lib::CommandErrorCode::Internal);
    EXPECT_EQ(result.error().message, "Invalid pending sign-in");
  }
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(write_pending_oauth(dir(), entry(std::string(512, '~'), NOW + 1), NOW).has_value());
  EXPECT_TRUE(write_pending_oauth(dir(), entry("!", NOW + 1), NOW).has_value());
}

// The file is indented JSON keyed by state, with keys in sorted order. A whole expiry is written
// with .0, and linkedRetryCount appears only when present. answer_entry_json keeps the order
// state, verifier, expiresAt, then the retry count when it is set.
TEST_F(PendingOAuth, FileFormAndAnswerForm) {
  ASSERT_TRUE(write_pending_oauth(dir(), entry("s1", 1'700'000'600'000.0, 2), NOW).has_value());
  ASSERT_TRUE(
      write_pending_oauth(dir(), {"s0", "v0", 1'700'000'600'000.5, std::nullopt}, NOW).has_value());
  EXPECT_EQ(file(),
            "{\n"
            "  \"s0\": {\n"
            "    \"expiresAt\": 1700000600000.5,\n"
            "    \"state\": \"s0\",\n"
            "    \"verifier\": \"v0\"\n"
            "  },\n"
            "  \"s1\": {\n"
            "    \"expiresAt\": 1700000600000.0,\n"
            "    \"linkedRetryCount\": 2,\n"
            "    \"state\": \"s1\",\n"
            "    \"verifier\": \"" +
                std::string(64, 'v') +
                "\"\n"
                "  }\n"
                "}");
  // The mode is masked to 0777 so that file-type bits do not affect the comparison with 0600.
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "pending-oauth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::dump_compact(answer_entry_json(entry("s1", 5, 2))),
            R"({"state":"s1","verifier":")" + std::string(64, 'v') +
                R"(","expiresAt":5.0,"linkedRetryCount":2})");
  EXPECT_EQ(json::dump_compact(answer_entry_json(entry("s1", 5))),
            R"({"state":"s1","verifier":")" + std::string(64, 'v') + R"(","expiresAt":5.0})");
}

// The first write stores old even though it has already expired. The write of fresh then drops
// old, so the count stays 1 and old cannot be taken.
TEST_F(PendingOAuth, WritesDropExpiredAndKeepSixteenByEarliestExpiry) {
  // Stored already expired: kept, counted and takeable until the next write.
  ASSERT_TRUE(write_pending_oauth(dir(), entry("old", NOW - 1), NOW).has_value());
  EXPECT_EQ(count_pending_oauth(dir()), 1u);
  ASSERT_TRUE(write_pending_oauth(dir(), entry("fresh", NOW + 100), NOW).has_value());
  EXPECT_EQ(count_pending_oauth(dir()), 1u);
  EXPECT_EQ(take_pending_oauth(dir(), "old").value(), std::nullopt);

  // Fifteen entries plus fresh reach sixteen, the cap.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(write_pending_oauth(dir(), entry("e" + std::to_string(i), NOW + 1000 + i), NOW)
                    .has_value());
  }
  EXPECT_EQ(count_pending_oauth(dir()), 16u);
  // The new entry has the earliest expiry, so it is the one dropped; the write still succeeds.
  ASSERT_TRUE(write_pending_oauth(dir(), entry("newest", NOW + 1), NOW).has_value());
  EXPECT_EQ(count_pending_oauth(dir()), 16u);
  EXPECT_EQ(take_pending_oauth(dir(), "newest").value(), std::nullopt);
  // Equal expiries: the state first in byte order goes ("B" before "fresh").
  ASSERT_TRUE(write_pending_oauth(dir(), entry("B", NOW + 100), NOW).has_value());
  EXPECT_EQ(take_pending_oauth(dir(), "B").value(), std::nullopt);
  EXPECT_EQ(take_pending_oauth(dir(), "fresh").value(), entry("fresh", NOW + 100));
  // A second write of a state replaces the first.
  ASSERT_TRUE(write_pending_oauth(dir(), entry("e3", NOW + 5000, 1), NOW).has_value());
  // Fifteen, because taking fresh left fifteen of the sixteen, and rewriting e3 adds no new key.
  EXPECT_EQ(count_pending_oauth(dir()), 15u);
  EXPECT_EQ(take_pending_oauth(dir(), "e3").value(), entry("e3", NOW + 5000, 1));
}

// A hand-written file shows three things: the array form is read; an entry that fails to decode is
// still counted; and taking that entry answers nothing but removes it, so after the two takes the
// count drops to 1.
TEST_F(PendingOAuth, TakeAndCountOverOddFiles) {
  write_file(
      dir() / "pending-oauth.json",
      R"({"arr":["arr","v",1.0],"bad":{"state":"bad"},"x1":{"state":"x1","verifier":"v","expiresAt":1}})");
  EXPECT_EQ(count_pending_oauth(dir()), 3u);
  EXPECT_EQ(take_pending_oauth(dir(), "arr").value(),
            (PendingOAuthEntry{"arr", "v", 1.0, std::nullopt}));
  EXPECT_EQ(take_pending_oauth(dir(), "bad").value(), std::nullopt);
  EXPECT_EQ(count_pending_oauth(dir()), 1u);
  // A take of a state that is not stored does not rewrite the file (a save would replace its
  // inode).
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((dir() / "pending-oauth.json").c_str(), &before), 0);
  // Lookup is case-sensitive: X1 does not match x1, and because nothing is found, the file keeps
  // its inode.
  EXPECT_EQ(take_pending_oauth(dir(), "X1").value(), std::nullopt);
  ASSERT_EQ(::stat((dir() / "pending-oauth.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A file that is not a JSON object counts as empty and yields nothing on take. The next write
  // moves it aside to pending-oauth.json.bad and starts a new file holding one entry.
  for (const std::string damaged : {"[1,2]", "not json"}) {
    write_file(dir() / "pending-oauth.json", damaged);
    EXPECT_EQ(count_pending_oauth(dir()), 0u);
    EXPECT_EQ(take_pending_oauth(dir(), "x").value(), std::nullopt);
    ASSERT_TRUE(write_pending_oauth(dir(), entry("n", NOW + 1), NOW).has_value());
    EXPECT_EQ(count_pending_oauth(dir()), 1u);
    // What stood there is kept aside rather than lost.
    EXPECT_EQ(read_file(dir() / "pending-oauth.json.bad"), damaged);
  }
}

// The object form ignores unknown fields and accepts a null retry count. The array form is state,
// verifier, expiry and an optional retry count. The retry count must be a non-negative integer
// that fits in 32 bits, so 4294967295 passes and 4294967296 fails.
TEST(PendingOAuthEntryDecoding, ObjectAndArrayForms) {
  const struct {
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"state":"s","verifier":"v","expiresAt":5,"other":[1]})", ""},
      {R"({"state":"s","verifier":"v","expiresAt":5,"linkedRetryCount":null})", ""},
      {R"({"state":"s","verifier":"v","expiresAt":5,"linkedRetryCount":4294967295})", ""},
      {R"(["s","v",5])", ""},
      {R"(["s","v",5,3])", ""},
      {R"({"state":"s","expiresAt":5})", "missing field `verifier`"},
      {R"({"state":"s","verifier":"v","expiresAt":5,"linkedRetryCount":1.5})", "invalid type"},
      {R"({"state":"s","verifier":"v","expiresAt":5,"linkedRetryCount":-1})", "invalid"},
      {R"({"state":"s","verifier":"v","expiresAt":5,"linkedRetryCount":4294967296})",
       "expected u32"},
      {R"({"state":"s","verifier":"v","expiresAt":"5"})", "invalid type"},
      {R"(["s","v"])", "invalid length 2"},
      {R"(["s","v",5,3,1])", "invalid length 5"},
      {R"("s")", "expected struct PendingOAuthEntry"},
  };
  for (const auto& c : cases) {
    // parse_strict succeeds on every text here, so each failure comes from decoding, and only a
    // substring of its message is checked.
    const auto decoded = decode_pending_oauth_entry(json::parse_strict(c.text).value());
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.text;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_NE(decoded.error().message.find(c.error), std::string::npos)
          << decoded.error().message;
    }
  }
}

// Each invoke_command call shares only the app data folder, so state passes between calls through
// the file. Output is the JSON answer followed by a newline, and an integer expiry comes back with
// .0. Args that fail to decode end with exit status 2. An entry that decodes but breaks the form
// rules is answered on standard output with the internal error.
TEST(PendingOAuthCommands, RunThroughTheDriver) {
  TempDir app_data;
  using lumivar::testing::invoke_command;
  EXPECT_EQ(invoke_command(app_data.path(), "pending_oauth_count").out, "0\n");
  const std::string written =
      R"({"entry":{"state":"abc","verifier":"def","expiresAt":99999999999999}})";
  EXPECT_EQ(invoke_command(app_data.path(), "pending_oauth_write", written).out, "null\n");
  EXPECT_EQ(invoke_command(app_data.path(), "pending_oauth_count").out, "1\n");
  EXPECT_EQ(invoke_command(app_data.path(), "pending_oauth_take", R"({"state":"abc"})").out,
            R"({"state":"abc","verifier":"def","expiresAt":99999999999999.0})"
            "\n");
  EXPECT_EQ(invoke_command(app_data.path(), "pending_oauth_take", R"({"state":"abc"})").out,
            "null\n");
  const auto bad = invoke_command(
      app_data.path(), "pending_oauth_write",
      R"({"entry":{"state":"abc","verifier":"def","expiresAt":1,"linkedRetryCount":-1}})");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(invoke_command(app_data.path(), "pending_oauth_write",
                           R"({"entry":{"state":"a b","verifier":"def","expiresAt":1}})")
                .out,
            R"({"code":"internal","message":"Invalid pending sign-in"})"
            "\n");
}

}  // namespace
}  // namespace lumivar::commands::pending_oauth
