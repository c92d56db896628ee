/*
 * Tests the publish-state commands by dispatching them through the fixture against real session
 * manifests. The commands are mark_publish_started, record_publish_resume_attempt,
 * clear_publish_state and list_interrupted_publishes. The tests pin the resume counter and the
 * attempt at which it reports exhaustion, and how manual and automatic starts treat that counter.
 * They also cover the errors when a manifest or its engagement_state row is absent, type checks on
 * the manual flag, and which sessions-folder entries the interrupted scan lists or skips.
 */
#include <gtest/gtest.h>

#include "publish_fixture.h"
#include "support/captured_log.h"

namespace lumivar::imaging::publish::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using lumivar::testing::write_file;

const json kArgs = {{"engagementId", kEngagement}};

class PublishStateTest : public PublishTest {
 protected:
  // The scan takes no engagement id and looks at every session.
  json interrupted() { return ok("list_interrupted_publishes", json::object()); }
};

TEST_F(PublishStateTest, ResumesAreCountedAndExhaustedFromTheFourthOn) {
  create_engagement();
  EXPECT_EQ(ok_text("mark_publish_started", {{"engagementId", kEngagement}, {"manual", true}}), "null");
  lumivar::testing::CapturedLog log;
  // Attempts 1 to 3 are within the cap and log nothing.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ok_text("record_publish_resume_attempt", kArgs),
              fmt::format(R"({{"attempts":{},"exhausted":false}})", i));
  }
  EXPECT_TRUE(log.messages("imaging::gallery_publish").empty());
  // From attempt 4 on, every call reports exhausted and logs one cap line with the current count.
  EXPECT_EQ(ok_text("record_publish_resume_attempt", kArgs), R"({"attempts":4,"exhausted":true})");
  EXPECT_EQ(ok_text("record_publish_resume_attempt", kArgs), R"({"attempts":5,"exhausted":true})");
  EXPECT_EQ(log.messages("imaging::gallery_publish"),
            (std::vector<std::string>{"publish resume cap hit for engagement=eng-1 (attempts=4)",
                                      "publish resume cap hit for engagement=eng-1 (attempts=5)"}));
  // A started publish is listed as interrupted with its attempt count.
  EXPECT_EQ(interrupted(), json::parse(R"([{"engagementId":"eng-1","recoveryAttempts":5}])"));

  // An automatic resume keeps the count, a manual start resets it.
  EXPECT_EQ(ok_text("mark_publish_started", {{"engagementId", kEngagement}, {"manual", false}}), "null");
  EXPECT_EQ(interrupted(), json::parse(R"([{"engagementId":"eng-1","recoveryAttempts":5}])"));
  EXPECT_EQ(ok_text("mark_publish_started", {{"engagementId", kEngagement}, {"manual", true}}), "null");
  // After a manual start the count restarts, so the next attempt is 1.
  EXPECT_EQ(ok_text("record_publish_resume_attempt", kArgs), R"({"attempts":1,"exhausted":false})");

  // Clearing resets both and the engagement is no longer listed; clearing again is fine.
  EXPECT_EQ(ok_text("clear_publish_state", kArgs), "null");
  // Clearing removes the engagement from the list. The counter restarts at 1 afterwards.
  EXPECT_EQ(interrupted(), json::array());
  EXPECT_EQ(ok_text("clear_publish_state", kArgs), "null");
  EXPECT_EQ(ok_text("record_publish_resume_attempt", kArgs), R"({"attempts":1,"exhausted":false})");
}

TEST_F(PublishStateTest, PerEngagementCommandsNeedTheManifestAndTheStateRow) {
  const std::vector<std::pair<std::string, json>> commands = {
      {"mark_publish_started", {{"manual", true}}},
      {"mark_publish_started", {{"manual", false}}},
      {"record_publish_resume_attempt", json::object()},
      {"clear_publish_state", json::object()}};
  // Structured bindings by value copy each pair, so setting engagementId does not change the
  // shared list.
  for (auto [command, args] : commands) {
    args["engagementId"] = "eng-none";
    EXPECT_EQ(fails(command, args), (std::pair<std::string, std::string>{
                                        "engagement_not_found", "no session manifest for engagement eng-none"}))
        << command;
  }
  // Failing for a missing manifest must not create the sessions folder.
  EXPECT_FALSE(fs::exists(app_data_.path() / "sessions"));

  // A manifest without an engagement_state row gives each command a distinct not-found message.
  create_engagement("eng-bare", false);
  for (auto [command, args] : commands) {
    args["engagementId"] = "eng-bare";
    EXPECT_EQ(fails(command, args), (std::pair<std::string, std::string>{
                                        "engagement_not_found", "engagement_state row missing for engagement_id=eng-bare"}))
        << command;
  }
  // manual must be a JSON boolean. Only the message prefix is checked, since the type named at the
  // end varies.
  for (const json& manual : {json(nullptr), json(1), json("true")}) {
    EXPECT_EQ(rejected("mark_publish_started", {{"engagementId", kEngagement}, {"manual", manual}}).rfind(
                  "invalid args `manual` for command `mark_publish_started`: invalid type: ", 0),
              0u)
        << manual.dump();
  }
  // A missing key gets its own message, not the invalid-type one.
  EXPECT_EQ(rejected("mark_publish_started", kArgs), "command mark_publish_started missing required key manual");
}

TEST_F(PublishStateTest, TheScanListsMarkedRowsAndSkipsEverythingElseSilently) {
  EXPECT_EQ(interrupted(), json::array());  // no sessions folder at all

  // Only a started publish is listed. b-idle has a state row but was never started, and c-bare has
  // no row.
  create_engagement("a-marked");
  create_engagement("b-idle");
  create_engagement("c-bare", false);
  EXPECT_EQ(ok_text("mark_publish_started", {{"engagementId", "a-marked"}, {"manual", true}}), "null");
  {
    // A folder whose manifest holds the row of another engagement id: the row's id is listed.
    auto m = open_manifest("d-folder");
    ASSERT_TRUE(m.ensure_engagement_state("d-row").has_value());
    // Setting Publishing directly has the same effect as a start for the scan.
    ASSERT_TRUE(m.set_publish_state("d-row", cache::manifest::PublishState::Publishing).has_value());
  }
  const fs::path sessions = app_data_.path() / "sessions";
  // The folder without a manifest, the folder whose name is not a valid id, a plain file and a
  // corrupt manifest must all be skipped without failing the scan.
  fs::create_directories(sessions / "no-manifest");
  fs::create_directories(sessions / "not.an.id");
  write_file(sessions / "plain-file", "x");
  write_file(sessions / "e-corrupt" / "manifest.sqlite", std::string(4096, 'z'));

  // Both listed rows report 0 recovery attempts because no resume was recorded for them.
  EXPECT_EQ(interrupted(), json::parse(R"([{"engagementId":"a-marked","recoveryAttempts":0},
                                           {"engagementId":"d-row","recoveryAttempts":0}])"));
  // The corrupt file was moved aside by the open and stays so.
  EXPECT_FALSE(fs::exists(sessions / "e-corrupt" / "manifest.sqlite"));
}

}  // namespace
}  // namespace lumivar::imaging::publish::testing
