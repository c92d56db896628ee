/*
 * Tests the log_event command end to end through the app command fixture, and tests its helper
 * escape_log_text directly. A CapturedLog catches each invoke's output, and lines_of cuts the
 * leading timestamp so that checks compare only target, level and escaped text. The cases show
 * that meta is written as compact JSON, or null when absent; that debug records are dropped; and
 * that malformed records are rejected before anything is written.
 */
#include "commands/log_event/log_event.h"

#include <gtest/gtest.h>

#include "commands/app_command_fixture.h"
#include "support/captured_log.h"

namespace lumivar::commands::log_event {
namespace {

using lumivar::testing::AppCommandTest;
using lumivar::testing::CapturedLog;
using lumivar::testing::json_text;

class LogEventCommand : public AppCommandTest {
 protected:
  // The lines written for one invoke, as "[target][LEVEL] text" (the date and time cut off).
  std::vector<std::string> lines_of(const std::string& args) {
    CapturedLog log;
    EXPECT_EQ(result("log_event", R"({"args":)" + args + "}"), "null");
    std::vector<std::string> lines;
    // The +1 keeps the opening bracket of the part after the cut. Every accepted invoke must also
    // answer JSON null, which is checked just above.
    for (const auto& r : log.records()) lines.push_back(r.line.substr(r.line.find("][", 12) + 1));
    return lines;
  }
};

TEST_F(LogEventCommand, WritesOneLineWithTagLevelMessageAndMeta) {
  // Meta follows the message as compact JSON: a number as is, a string quoted, an object with its
  // keys sorted, and null when meta is absent. Unknown fields are ignored. The array form supplies
  // level, tag, message and meta in that order.
  EXPECT_EQ(lines_of(R"({"level":"warn","tag":"ui.gallery","message":"Upload slow","meta":1200})"),
            std::vector<std::string>{"[ui.gallery][WARN] Upload slow 1200"});
  EXPECT_EQ(lines_of(R"({"level":"info","tag":"t","message":"m","ignored":{}})"),
            std::vector<std::string>{"[t][INFO] m null"});
  EXPECT_EQ(lines_of(R"(["error","t","m",{"b":1,"a":"x\ny"}])"),
            std::vector<std::string>{R"([t][ERROR] m {"a":"x\ny","b":1})"});
  EXPECT_EQ(lines_of(R"({"level":"info","tag":"t","message":"m","meta":"text"})"),
            std::vector<std::string>{R"([t][INFO] m "text")"});
  // A debug record is still accepted, since lines_of checks for a null answer, but it writes no
  // line.
  EXPECT_TRUE(lines_of(R"({"level":"debug","tag":"t","message":"dropped"})").empty());
}

TEST_F(LogEventCommand, LineBreaksAndControlsCannotForgeLines) {
  // Line breaks, carriage returns, escape and separator characters are written as visible escapes,
  // and a literal backslash is doubled. The whole record therefore stays one line, and the
  // injected bracket text remains part of the tag.
  const auto lines = lines_of(
      R"({"level":"info","tag":"ui\n[2024-01-01][00:00:00][x][ERROR] forged","message":"a\r\nb\u001b[31m\\n\u2028c"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[ui\\n[2024-01-01][00:00:00][x][ERROR] forged][INFO] "
            "a\\r\\nb\\u{1b}[31m\\\\n\\u{2028}c null");
}

TEST_F(LogEventCommand, TagIsCappedAndRedactedLikeTheMessage) {
  // The home directory is replaced by <HOME> in the tag as well as the message. Tags are capped at
  // 128 bytes and messages at 8192, each followed by the cut marker.
  const std::string home = lumivar::testing::test_home().string();
  const auto lines = lines_of(R"({"level":"info","tag":)" + json_text(home + "/x") +
                              R"(,"message":)" + json_text(home + "/y") + "}");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[<HOME>/x][INFO] <HOME>/y null");

  const auto capped = lines_of(R"({"level":"info","tag":")" + std::string(200, 't') +
                               R"(","message":")" + std::string(10000, 'm') + R"("})");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0], "[" + std::string(128, 't') + "\xe2\x80\xa6][INFO] " +
                           std::string(8192, 'm') + "\xe2\x80\xa6 null");
}

TEST_F(LogEventCommand, BadRecordsAreRejectedBeforeAnythingIsLogged) {
  CapturedLog log;
  // Each case breaks one rule: a level in the wrong case, an unknown level, a missing level, an
  // array with too few or too many items, a tag that is not a string, or args that are not a
  // record.
  for (const std::string args :
       {R"({"level":"Info","tag":"t","message":"m"})",
        R"({"level":"trace","tag":"t","message":"m"})", R"({"tag":"t","message":"m"})",
        R"(["info","t"])", R"(["info","t","m",1,2])", R"({"level":"info","tag":5,"message":"m"})",
        R"("info")"}) {
    EXPECT_EQ(invoke("log_event", R"({"args":)" + args + "}").kind,
              lib::CommandAnswer::Kind::RejectedWithText)
        << args;
  }
  EXPECT_TRUE(log.records().empty());
}

TEST(EscapeLogText, CutsAtCharacterBoundaries) {
  EXPECT_EQ(escape_log_text("ab\xc3\xa9", 3), "ab\xe2\x80\xa6");
  EXPECT_EQ(escape_log_text("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(escape_log_text("\x7f\xc2\x85", 100), "\\u{7f}\\u{85}");
  EXPECT_EQ(escape_log_text("bad\xff", 100), "bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace lumivar::commands::log_event
