/*
 * Exercises the edit-bridge send and resend commands, both through the in-process app fixture and
 * through the separate command driver. Each test starts from engagement "e1", seeded with photo
 * "p1" whose staged JPEG holds four bytes, and passes an export-name map that renames p1 to
 * "SMITH_1". The tests expect a repeated send to export nothing, a resend to export again, and
 * every refused call to leave the outbox and the photo's status untouched. Progress is checked as
 * "bridge-send-progress" events, either recorded in-process or printed as JSON lines on stderr.
 */
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "support/run_program.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using cache::manifest::PhotoStatus;
using json::Json;
using Kind = lib::CommandAnswer::Kind;

class SendCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path file = app_.scratch() / "staging" / "IMG_0001.JPG";
    testing::write_file(file, "jpeg");
    app_.seed("e1", {testing::SeedPhoto{"p1", file}});
  }
  // Builds the argument object every call here takes; exportNames maps photo id to export stem,
  // and the exported file keeps the staged extension, giving SMITH_1.JPG.
  Json args(const std::string& engagement, const std::string& root) {
    return Json{{"engagementId", engagement},
                {"editorOutboxRoot", root},
                {"exportNames", {{"p1", "SMITH_1"}}}};
  }
  testing::BridgeApp app_;
};

TEST_F(SendCommands, SendThenSendAgainThenResend) {
  // A trailing separator and a link to the default folder: the export goes to the canonical folder.
  fs::create_directory_symlink(app_.outbox_root(), app_.scratch() / "outbox-link");
  const auto first = app_.invoke("edit_bridge_send_session",
                                 args("e1", (app_.scratch() / "outbox-link/").string()));
  // The assertion stops on a refusal and prints its body; on success the body is the number of
  // files exported.
  ASSERT_EQ(first.kind, Kind::Resolved) << first.body;
  EXPECT_EQ(first.body, "1");
  EXPECT_TRUE(fs::exists(app_.outbox_root() / "e1" / "SMITH_1.JPG"));
  EXPECT_EQ(
      app_.events().payloads("bridge-send-progress"),
      (std::vector<Json>{Json::parse(R"({"current":1,"total":1,"filename":"SMITH_1.JPG"})")}));

  // p1 is already exported, so a second send counts 0, while a resend exports it again and counts
  // 1.
  EXPECT_EQ(app_.invoke("edit_bridge_send_session", args("e1", app_.outbox_root().string())).body,
            "0");
  EXPECT_EQ(app_.invoke("edit_bridge_resend_session", args("e1", app_.outbox_root().string())).body,
            "1");
  EXPECT_EQ(app_.photo("e1", "p1").status, PhotoStatus::ExportedForEditor);
}

TEST_F(SendCommands, Refusals) {
  struct Case {
    std::string command;
    Json args;
    Kind kind;
    std::string body;
  };
  const std::string outbox = app_.outbox_root().string();
  // Error bodies are JSON with code and message, while text refusals come from argument decoding.
  // The cases are an unknown engagement, an id with a separator, a scratch folder outside the
  // allowed roots, a relative path, a null or missing exportNames, and a stem containing "..".
  const Case cases[] = {
      {"edit_bridge_send_session", args("nobody", outbox), Kind::RejectedWithError,
       R"({"code":"engagement_not_found","message":"no session manifest for engagement nobody"})"},
      {"edit_bridge_send_session", args("e/1", outbox), Kind::RejectedWithError,
       R"({"code":"engagement_not_found","message":"invalid engagement id: not a single path segment"})"},
      {"edit_bridge_resend_session", args("e1", app_.scratch().string()), Kind::RejectedWithError,
       R"({"code":"path_not_allowed","message":"Path is not under an allowed root"})"},
      {"edit_bridge_send_session", args("e1", "relative/outbox"), Kind::RejectedWithError,
       R"({"code":"path_not_allowed","message":"Path must be absolute"})"},
      {"edit_bridge_send_session",
       Json{{"engagementId", "e1"}, {"editorOutboxRoot", outbox}, {"exportNames", nullptr}},
       Kind::RejectedWithText,
       "invalid args `exportNames` for command `edit_bridge_send_session`: invalid type: null, "
       "expected a map"},
      {"edit_bridge_send_session", Json{{"engagementId", "e1"}, {"editorOutboxRoot", outbox}},
       Kind::RejectedWithText, "command edit_bridge_send_session missing required key exportNames"},
      {"edit_bridge_send_session",
       Json{
           {"engagementId", "e1"}, {"editorOutboxRoot", outbox}, {"exportNames", {{"p1", "a..b"}}}},
       Kind::RejectedWithError,
       R"({"code":"file_system","message":"Failed to resolve path: invalid export stem"})"},
  };
  for (const Case& c : cases) {
    const auto answer = app_.invoke(c.command, c.args);
    EXPECT_EQ(answer.kind, c.kind) << c.args.dump();
    EXPECT_EQ(answer.body, c.body) << c.args.dump();
  }
  // No refusal may create a folder, and p1 keeps its seeded Ingested status.
  EXPECT_FALSE(fs::exists(app_.outbox_root() / "nobody"));
  EXPECT_FALSE(fs::exists(app_.outbox_root() / "e1"));
  EXPECT_EQ(app_.photo("e1", "p1").status, PhotoStatus::Ingested);
}

TEST_F(SendCommands, RunThroughTheCommandDriver) {
  // The driver prints the answer on stdout followed by a newline, and events as JSON lines on
  // stderr.
  const auto run = testing::invoke_command(app_.app_data(), "edit_bridge_send_session",
                                           args("e1", app_.outbox_root().string()).dump());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "1\n");
  EXPECT_NE(
      run.err.find(
          R"({"event":"bridge-send-progress","payload":{"current":1,"total":1,"filename":"SMITH_1.JPG"}})"),
      std::string::npos);
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
