/*
 * Tests the edit-bridge config file. Cases cover the telemetry endpoint derived from an API base,
 * the exact bytes write_edit_bridge_config produces, and which fields of an existing file carry
 * over. They also cover refused outbox and inbox roots, and the sync_edit_bridge_config command
 * that reaches the same writer through dispatch. Each fixture instance owns a fresh BridgeApp, so
 * every test starts with an empty app data folder.
 */
#include "imaging/edit_bridge/config.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::read_file;
using testing::write_file;
using Kind = lib::CommandAnswer::Kind;

TEST(TelemetryEndpoint, FromTheApiBase) {
  EXPECT_EQ(telemetry_endpoint_from_base("https://api.example"),
            "https://api.example/api/telemetry/ingest");
  // One trailing slash is dropped before the suffix is appended. With two slashes, one is dropped
  // and one stays, which gives the double slash below.
  EXPECT_EQ(telemetry_endpoint_from_base("https://api.example/"),
            "https://api.example/api/telemetry/ingest");
  EXPECT_EQ(telemetry_endpoint_from_base("https://api.example//"),
            "https://api.example//api/telemetry/ingest");
  // The leading blanks, the trailing multibyte character and the slash before it are all stripped
  // before the suffix is added.
  EXPECT_EQ(telemetry_endpoint_from_base(" \t https://api.example/v2/\xe3\x80\x80"),
            "https://api.example/v2/api/telemetry/ingest");
  // An empty input, or one that trims down to nothing, gives no endpoint.
  EXPECT_EQ(telemetry_endpoint_from_base(""), std::nullopt);
  EXPECT_EQ(telemetry_endpoint_from_base(" \xc2\xa0\n"), std::nullopt);
}

class BridgeConfig : public ::testing::Test {
 protected:
  fs::path file() const { return app_.app_data() / "edit-bridge-config.json"; }
  std::expected<void, lib::CommandError> write(
      const std::vector<EngagementName>& engagements,
      const std::optional<std::string>& photographer = std::nullopt,
      const std::optional<std::string>& endpoint = std::nullopt) {
    // The default roots, which outbox_root and inbox_root create, are always passed, so only
    // engagements, photographer and endpoint vary between calls.
    return write_edit_bridge_config(app_.context(), app_.outbox_root().string(),
                                    app_.inbox_root().string(), engagements, photographer,
                                    endpoint);
  }
  testing::BridgeApp app_;
};

TEST_F(BridgeConfig, BytesOfTheFile) {
  // Id b is given twice, and the later name B2 is kept. Name a mixes quotes, a backslash, a tab, a
  // control byte, non-ASCII letters and a slash to test escaping.
  ASSERT_TRUE(write({{"b", "B1"}, {"a", "A \"q\" \\ \t\x01 caf\xc3\xa9 /x"}, {"b", "B2"}}, "ph-1",
                    "https://api.example/api/telemetry/ingest"));
  // Everything after the engagements, which differs between the two files in the id only.
  const auto rest = [&](std::string_view photographer) {
    return fmt::format(R"(,
  "inboxPath": "{}",
  "outboxPath": "{}",
  "photographerId": "{}",
  "telemetry": {{
    "endpoint": "https://api.example/api/telemetry/ingest"
  }},
  "version": 1
}})",
                       app_.inbox_root().string(), app_.outbox_root().string(), photographer);
  };
  EXPECT_EQ(read_file(file()), R"({
  "engagements": {
    "a": {
      "name": "A \"q\" \\ \t\u0001 café /x"
    },
    "b": {
      "name": "B2"
    }
  })" + rest("ph-1"));

  ASSERT_TRUE(write({}, std::string("")));  // keeps the endpoint, takes the empty id
  // An empty engagement map is written as {} on the same line as its key.
  EXPECT_EQ(read_file(file()), "{\n  \"engagements\": {}" + rest(""));
  // No .tmp file is left beside the config after a successful write.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(BridgeConfig, WhatThePreviousFileCarriesOver) {
  struct Case {
    std::string previous;
    std::optional<std::string> photographer;
    std::optional<std::string> endpoint;
  };
  // Only a string photographerId and a string endpoint inside a telemetry object carry over. A
  // wrong type drops that field alone. A previous file that is empty, truncated, preceded by extra
  // bytes, not an object, or holding a duplicate key carries nothing.
  const Case cases[] = {
      {R"({"photographerId":"ph-9","telemetry":{"endpoint":"https://t/e"},"extra":1})", "ph-9",
       "https://t/e"},
      {R"({"photographerId":7,"telemetry":{"endpoint":5}})", std::nullopt, std::nullopt},
      {R"({"photographerId":"ph-9","telemetry":"https://t/e"})", "ph-9", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {R"({"photographerId":"ph-9")", std::nullopt, std::nullopt},
      {"\xef\xbb\xbf{\"photographerId\":\"ph-9\"}", std::nullopt, std::nullopt},
      {R"(["ph-9"])", std::nullopt, std::nullopt},
      {R"({"photographerId":"a","photographerId":"b"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(file(), c.previous);
    // Neither a photographer nor an endpoint is passed, so anything present in the output came
    // from the previous file.
    ASSERT_TRUE(write({{"e1", "One"}}));
    const Json written = Json::parse(read_file(file()));
    EXPECT_EQ(written.contains("photographerId")
                  ? std::optional(written["photographerId"].get<std::string>())
                  : std::nullopt,
              c.photographer)
        << c.previous;
    EXPECT_EQ(written.contains("telemetry")
                  ? std::optional(written["telemetry"]["endpoint"].get<std::string>())
                  : std::nullopt,
              c.endpoint)
        << c.previous;
    // Unknown keys of the previous file are never copied.
    EXPECT_FALSE(written.contains("extra"));
  }
}

TEST_F(BridgeConfig, RefusedRootsLeaveTheFileAlone) {
  // Every refused write below must leave this marker text untouched.
  write_file(file(), "previous");
  const std::string outbox = app_.outbox_root().string();
  const std::string inbox = app_.inbox_root().string();
  struct Case {
    std::string outbox;
    std::string inbox;
    std::string message;
  };
  // Each case trips a different check. The last passes the outbox folder as both roots and is
  // refused as not under an allowed root.
  const Case cases[] = {
      {"relative/outbox", inbox, "Path must be absolute"},
      {"//server/share", inbox, "Network and device paths are not allowed"},
      {(app_.scratch() / "nowhere").string(), inbox, "Cannot resolve path"},
      {outbox, outbox, "Path is not under an allowed root"},
  };
  for (const Case& c : cases) {
    const auto refused =
        write_edit_bridge_config(app_.context(), c.outbox, c.inbox, {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, lib::CommandErrorCode::PathNotAllowed);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(read_file(file()), "previous");

  // The default outbox is created by the check itself; a trailing separator is dropped.
  fs::remove_all(app_.app_data() / "edit-bridge");
  ASSERT_TRUE(write_edit_bridge_config(app_.context(), outbox + "/", inbox, {}, std::nullopt,
                                       std::nullopt));
  // The stored outboxPath has no trailing separator.
  EXPECT_EQ(Json::parse(read_file(file()))["outboxPath"], outbox);
}

TEST_F(BridgeConfig, SyncCommand) {
  // The engagements mix an object with an extra key and a two-element array. Both forms are
  // accepted and the extra key is dropped. A null photographerId counts as absent.
  const auto synced = app_.invoke(
      "sync_edit_bridge_config",
      Json{{"outboxRoot", app_.outbox_root().string()},
           {"inboxRoot", app_.inbox_root().string()},
           {"engagements", Json::parse(R"([{"id":"e1","name":"Spring","x":1},["e2","Fall"]])")},
           {"photographerId", nullptr}});
  ASSERT_EQ(synced.kind, Kind::Resolved) << synced.body;
  const Json written = Json::parse(read_file(file()));
  EXPECT_EQ(written["engagements"],
            Json::parse(R"({"e1":{"name":"Spring"},"e2":{"name":"Fall"}})"));
  // With no endpoint passed and no previous file, the command writes its built-in default
  // endpoint.
  EXPECT_EQ(written["telemetry"]["endpoint"], "https://api.lumivar.example/api/telemetry/ingest");
  EXPECT_FALSE(written.contains("photographerId"));

  // A one-element array can't form an EngagementName, so dispatch rejects the args with text
  // naming the argument, the command and the type mismatch.
  const auto bad =
      app_.invoke("sync_edit_bridge_config", Json{{"outboxRoot", app_.outbox_root().string()},
                                                  {"inboxRoot", app_.inbox_root().string()},
                                                  {"engagements", Json::parse(R"([["e1"]])")}});
  EXPECT_EQ(bad.kind, Kind::RejectedWithText);
  EXPECT_EQ(bad.body,
            "invalid args `engagements` for command `sync_edit_bridge_config`: invalid type: "
            "sequence, expected struct "
            "EngagementName");
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
