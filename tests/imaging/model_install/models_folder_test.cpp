// The models folder: its creation and the start-up sweep of abandoned partial downloads.
#include <gtest/gtest.h>

#include "error_redaction/error_redaction.h"
#include "imaging/model_install/models_folder.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "support/captured_log.h"
#include "support/test_environment.h"

namespace lumivar::imaging::model_install {
namespace {

namespace fs = std::filesystem;

// Log target that CapturedLog messages are filtered by.
constexpr const char* TARGET = "imaging::model_install";

TEST(ModelsFolder, PartialDownloadIsTheExactCaseSensitiveExtension) {
  // Only names ending in lowercase ".partial" after a non-empty stem count. std::filesystem gives
  // ".partial" no extension, while "..partial" has stem "." and extension ".partial".
  const std::pair<const char*, bool> cases[] = {
      {"centerface.onnx.partial", true}, {"x.partial", true},        {"..partial", true},
      {"centerface.onnx", false},         {"centerface.onnx.sha256", false},
      {"x.PARTIAL", false},               {"x.Partial", false},      {".partial", false},
      {"partial", false},                 {"x.partial.tmp", false},  {"x.partialx", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_partial_download(fs::path("/models") / name), expected) << name;
  }
}

// The app data folder lies in the test HOME, so logged paths show the home marker.
class ModelsFolderSweep : public ::testing::Test {
 protected:
  // app_ lies in the shared test home rather than in a temporary folder, so each test removes its
  // own.
  ~ModelsFolderSweep() override { fs::remove_all(app_); }

  // Named after the running test so tests never share a folder.
  fs::path app_ = lumivar::testing::test_home() /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  lib::AppState state_;
  lib::BlockingPool pool_;
  // No event emitter is passed to the sweep's context.
  lib::CommandContext context_{state_, pool_, nullptr, app_};
  fs::path models_ = app_ / "models";
};

TEST_F(ModelsFolderSweep, RemovesOnlyPartialDownloadFiles) {
  for (const char* name : {"centerface.onnx", "centerface.onnx.sha256", "expression.onnx.partial", "X.PARTIAL",
                           ".partial"}) {
    lumivar::testing::write_file(models_ / name, "bytes");
  }
  // A directory with the partial extension: the sweep keeps it and logs a failure for it.
  fs::create_directories(models_ / "old.partial");
  lumivar::testing::CapturedLog log;
  sweep_partial_downloads(context_);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(models_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".partial", "X.PARTIAL", "centerface.onnx", "centerface.onnx.sha256",
                                            "old.partial"}));
  // Expected log lines carry paths as redact_to_string prints them.
  const std::string removed = error_redaction::redact_to_string((models_ / "expression.onnx.partial").string());
  const std::string folder = error_redaction::redact_to_string((models_ / "old.partial").string());
  ASSERT_NE(removed.find("<HOME>"), std::string::npos);  // the app data folder lies in the test HOME
  auto lines = log.messages(TARGET);
  // The listing order is the file system's: the summary comes last, the other two in either order.
  ASSERT_EQ(lines.size(), 3U);
  // The count covers only the one file actually removed, not the folder that failed.
  EXPECT_EQ(lines.back(), "swept 1 orphaned partial model download(s) on startup");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "failed to sweep partial file " + folder + ": Is a directory (os error 21)",
                       "swept orphaned partial download: " + removed,
                   }));
}

TEST_F(ModelsFolderSweep, FreshOrEmptyFolderLogsNothing) {
  lumivar::testing::CapturedLog log;
  sweep_partial_downloads(context_);  // creates the folder
  EXPECT_TRUE(fs::is_directory(models_));
  sweep_partial_downloads(context_);  // finds it empty
  // Neither the call that creates the folder nor the sweep of the empty folder logs anything.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ModelsFolderSweep, EnsureModelsDirReportsAFolderThatCannotBeCreated) {
  // A file where app_ should be makes the models folder impossible to create.
  lumivar::testing::write_file(app_, "a file where the app data folder should be");
  auto made = ensure_models_dir(context_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ImagingErrorKind::FileIo);
  lumivar::testing::CapturedLog log;
  sweep_partial_downloads(context_);
  ASSERT_EQ(log.messages(TARGET).size(), 1U);
  // The sweep logs one skip line carrying the same error message that ensure_models_dir returned.
  EXPECT_EQ(log.messages(TARGET)[0], "skipping startup partial-file sweep: " + made.error().message());
}

}  // namespace
}  // namespace lumivar::imaging::model_install
