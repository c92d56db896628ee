/*
 * Runs the publish commands through invoke_command, which executes the program against the
 * fixture's app-data folder and returns its exit code, standard output and standard error. One
 * test seeds an engagement with a five-byte staged photo. It then walks the eligible list, the
 * started marker, an upload whose URL is refused, and a command on an engagement that does not
 * exist, comparing each output byte for byte.
 */
#include <gtest/gtest.h>

#include "publish_fixture.h"
#include "support/run_program.h"

namespace lumivar::imaging::publish::testing {
namespace {

using lumivar::testing::invoke_command;
using nlohmann::json;

// Adds nothing to PublishTest; TEST_F needs a class, and this one gives the cases their own suite
// name.
class PublishDriverTest : public PublishTest {};

// The commands answer through the command driver as they do through the dispatcher.
TEST_F(PublishDriverTest, PublishCommandsRunThroughTheCommandDriver) {
  create_engagement();
  // The path depends on the fixture's temporary folder, so it is formatted into the expected JSON;
  // the five bytes written are what sizeBytes reports.
  const std::string staged = (staging_dir() / "IMG_1.JPG").string();
  lumivar::testing::write_file(staged, "hello");
  seed({.id = "p1", .staging_path = staged});

  const auto eligible = invoke_command(app_data_.path(), "get_eligible_publish_photos", R"({"engagementId":"eng-1"})");
  EXPECT_EQ(eligible.exit_code, 0) << eligible.out;
  EXPECT_EQ(eligible.out, fmt::format(R"([{{"photoId":"p1","sourcePath":"{}","sizeBytes":5,"studentId":null,)"
                                      R"("manualStudentOverride":false,"filename":"IMG_1.JPG",)"
                                      R"("contentMd5":"XUFAKrxLKna5cZ2REBfFkg=="}}])"
                                      "\n",
                                      staged));

  // Marking the publish as started is what makes eng-1 appear as interrupted, with no recovery
  // attempts yet.
  EXPECT_EQ(invoke_command(app_data_.path(), "mark_publish_started", R"({"engagementId":"eng-1","manual":true})").out,
            "null\n");
  EXPECT_EQ(invoke_command(app_data_.path(), "list_interrupted_publishes").out,
            "[{\"engagementId\":\"eng-1\",\"recoveryAttempts\":0}]\n");
  // The shipped URL check runs in the driver: a loopback URL is refused, with its events.
  const auto upload = invoke_command(
      app_data_.path(), "publish_gallery_uploads",
      R"({"engagementId":"eng-1","uploads":[["p1","http://127.0.0.1:9/photos/p1.jpg","XUFAKrxLKna5cZ2REBfFkg=="]]})");
  // A refused upload still exits 0: the failure is counted in the result rather than returned as a
  // command error.
  EXPECT_EQ(upload.exit_code, 0) << upload.out;
  EXPECT_EQ(upload.out, "{\"succeeded\":0,\"failed\":1,\"failedIds\":[\"p1\"]}\n");
  EXPECT_EQ(upload.err,
            "{\"event\":\"gallery-publish-progress\",\"payload\":{\"photoId\":\"p1\",\"current\":1,\"total\":1,"
            "\"kind\":\"uploading\",\"errorCode\":null}}\n"
            "{\"event\":\"gallery-publish-progress\",\"payload\":{\"photoId\":\"p1\",\"current\":1,\"total\":1,"
            "\"kind\":\"failed\",\"errorCode\":\"upload_refused\"}}\n");

  // eng-2 was never created, so this fails with exit code 1 and writes the error object to
  // standard output.
  const auto missing = invoke_command(app_data_.path(), "set_engagement_gallery_id_command",
                                      R"({"engagementId":"eng-2","cloudGalleryId":"g"})");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "{\"code\":\"engagement_not_found\",\"message\":\"no session manifest for engagement eng-2\"}\n");
}

}  // namespace
}  // namespace lumivar::imaging::publish::testing
