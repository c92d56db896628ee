/*
 * Tests parse_status_file and apply_status_file. Parsing accepts an object with exactly one
 * version and one rejectedStems (extra keys ignored) or a two-element array, and refuses anything
 * else with a non-empty message. Applying matches stems case-insensitively against export
 * filenames, sets each photo's editor_rejected flag accordingly, and emits a bridge-status-event
 * with rejectedCount. Unusable content succeeds but changes nothing; unreadable files fail.
 */
#include "imaging/edit_bridge/status_file.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "lib/event_emit.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using cache::manifest::PhotoStatus;
using json::Json;
using testing::SeedPhoto;

TEST(StatusFileParse, Shapes) {
  struct Case {
    std::string text;
    std::optional<StatusFilePayload> payload;  // none: refused
  };
  // Versions must fit an unsigned 32-bit integer, so 4294967295 passes and 4294967296, -1, 1.5,
  // null and "1" are refused, as are duplicate keys, trailing text and arrays not of length two.
  const Case cases[] = {
      {R"({"version":1,"rejectedStems":["A","b"]})", StatusFilePayload{1, {"A", "b"}}},
      {R"({"rejectedStems":[],"extra":{"any":null},"version":4294967295})",
       StatusFilePayload{4294967295u, {}}},
      {R"([2,["x"]])", StatusFilePayload{2, {"x"}}},
      {R"({"version":1})", std::nullopt},
      {R"({"version":null,"rejectedStems":[]})", std::nullopt},
      {R"({"version":-1,"rejectedStems":[]})", std::nullopt},
      {R"({"version":1.5,"rejectedStems":[]})", std::nullopt},
      {R"({"version":4294967296,"rejectedStems":[]})", std::nullopt},
      {R"({"version":"1","rejectedStems":[]})", std::nullopt},
      {R"({"version":1,"rejectedStems":[1]})", std::nullopt},
      {R"({"version":1,"rejectedStems":"a"})", std::nullopt},
      {R"({"version":1,"version":1,"rejectedStems":[]})", std::nullopt},
      {R"({"version":1,"rejectedStems":[]} x)", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([1,[],3])", std::nullopt},
      {R"("1")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_status_file(c.text);
    ASSERT_EQ(parsed.has_value(), c.payload.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->version, c.payload->version) << c.text;
      EXPECT_EQ(parsed->rejected_stems, c.payload->rejected_stems) << c.text;
    } else {
      EXPECT_FALSE(parsed.error().empty()) << c.text;
    }
  }
}

class StatusFileApply : public ::testing::Test {
 protected:
  // a, b and c get export stems while d gets none, and c and d start rejected, so the flags begin
  // as {false, false, true, true}.
  void SetUp() override {
    SeedPhoto a{"a", "/s/a.CR3"};
    a.export_filename = "img_0001";
    SeedPhoto b{"b", "/s/b.CR3"};
    b.export_filename = "KEEPER";
    SeedPhoto c{"c", "/s/c.CR3"};
    c.export_filename = "other";
    SeedPhoto unnamed{"d", "/s/d.CR3"};
    app_.seed("e1", {a, b, c, unnamed});
    ASSERT_TRUE(app_.open("e1").set_editor_rejected("c", true));
    ASSERT_TRUE(app_.open("e1").set_editor_rejected("d", true));
  }
  // Applies `text` and gives the flags of a, b, c, d.
  std::vector<bool> apply(const std::string& text, const std::string& engagement = "e1") {
    // The file is placed at inbox/<engagement>/STATUS_FILE_NAME; only the flags of e1 are read
    // back.
    const fs::path file = app_.inbox_root() / engagement / std::string(STATUS_FILE_NAME);
    testing::write_file(file, text);
    const lib::ProgressSink sink(app_.shared_events(), lib::UiEventKind::BridgeStatusEvent);
    const auto applied = apply_status_file(sink, engagement, app_.app_data(), file);
    EXPECT_TRUE(applied) << text;
    std::vector<bool> flags;
    for (const char* id : {"a", "b", "c", "d"})
      flags.push_back(app_.photo("e1", id).editor_rejected.value_or(false));
    return flags;
  }
  std::vector<Json> status_events() { return app_.events().payloads("bridge-status-event"); }

  testing::BridgeApp app_;
};

TEST_F(StatusFileApply, MakesTheFlagsAgreeWithTheList) {
  // Letter case folds, also for characters beyond ASCII (the Kelvin sign lower-cases to "k").
  const std::string list =
      R"({"version":1,"rejectedStems":["IMG_0001","\u212AEEPER","img_0001","nobody"]})";
  // Both spellings of IMG_0001 match a, and the Kelvin-sign KEEPER matches b, while "nobody"
  // matches nothing. c is cleared, and d, having no stem, keeps its flag; rejectedCount is 2 even
  // though d stays flagged.
  EXPECT_EQ(apply(list), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(status_events().back(), Json::parse(R"({"engagementId":"e1","rejectedCount":2})"));
  const std::string updated = app_.photo("e1", "a").updated_at;

  // Nothing changes, so updated_at stays the same, but an event is still emitted, which makes
  // three events by the end.
  EXPECT_EQ(apply(list),
            (std::vector<bool>{true, true, false, true}));  // idempotent: nothing written
  EXPECT_EQ(app_.photo("e1", "a").updated_at, updated);
  EXPECT_EQ(status_events().back()["rejectedCount"], 2);

  EXPECT_EQ(apply(R"({"version":1,"rejectedStems":[]})"),
            (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(status_events().back()["rejectedCount"], 0);
  EXPECT_EQ(status_events().size(), 3u);
}

TEST_F(StatusFileApply, UnusableFilesChangeNothing) {
  const std::string unusable[] = {R"({"version":2,"rejectedStems":["other"]})",
                                  R"({"rejectedStems":["other"]})",
                                  R"({"version":-1,"rejectedStems":["other"]})", "{not json"};
  for (const std::string& text : unusable) {
    // Version 2, a missing version, version -1 and malformed JSON all return success, keep the
    // seeded flags and emit no event.
    EXPECT_EQ(apply(text), (std::vector<bool>{false, false, true, true})) << text;
  }
  EXPECT_TRUE(status_events().empty());

  // No manifest for the engagement: nothing created, no event.
  apply(R"({"version":1,"rejectedStems":["other"]})", "e2");
  EXPECT_FALSE(fs::exists(app_.app_data() / "sessions" / "e2"));
  EXPECT_TRUE(status_events().empty());

  const fs::path bad = app_.inbox_root() / "e1" / "bad.json";
  // "\xff" makes the stem invalid UTF-8; unlike the contents above, this case is a failure with a
  // "File I/O error: " message.
  testing::write_file(bad, "{\"version\":1,\"rejectedStems\":[\"\xff\"]}");
  const lib::ProgressSink sink(app_.shared_events(), lib::UiEventKind::BridgeStatusEvent);
  const auto failed = apply_status_file(sink, "e1", app_.app_data(), bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("File I/O error: "));
  // A missing file also fails, and neither failure emits an event.
  EXPECT_FALSE(apply_status_file(sink, "e1", app_.app_data(), app_.inbox_root() / "missing.json"));
  EXPECT_TRUE(status_events().empty());
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
