// Which model file a cull run gets: the variable, else the installed file that passes its
// load-time check (and what that check deletes), else none.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>

#include "file_hash/file_hash.h"
#include "imaging/finalize/model_paths.h"
#include "imaging/model_install/bundled_models.h"
#include "lib/app_state.h"
#include "lib/blocking_pool.h"
#include "lib/command_context.h"
#include "support/test_environment.h"

namespace lumivar::imaging::finalize {
namespace {

namespace fs = std::filesystem;

// The destructor removes EYE_STATE_MODEL_PATH, so a test that sets it does not leak it into later
// tests.
class ModelPathsTest : public ::testing::Test {
 protected:
  ~ModelPathsTest() override { ::unsetenv("EYE_STATE_MODEL_PATH"); }

  // Installs `file` with `content` and, when given, a sidecar holding `sidecar`.
  void install(const std::string& file, std::string_view content, std::optional<std::string> sidecar) {
    lumivar::testing::write_file(models_ / file, content);
    if (sidecar) lumivar::testing::write_file(models_ / (file + ".sha256"), *sidecar);
  }
  // Dereferences the hash result, so the file must exist and be readable.
  std::string digest_of(const std::string& file) { return *file_hash::sha256_file(models_ / file); }

  lumivar::testing::TempDir dir_;
  lib::AppState state_;
  lib::BlockingPool pool_;
  // The context gets the test's app data folder, and models_ sits below it. dir_ is declared
  // first, so it exists before context_ and models_ use it.
  lib::CommandContext context_{state_, pool_, nullptr, dir_.path()};
  fs::path models_ = dir_.path() / "models";
};

TEST_F(ModelPathsTest, InstalledModelIsCheckedAgainstItsSidecar) {
  struct Case {
    const char* name;
    // The placeholder "{DIGEST}" stands for the digest in upper case.
    std::optional<std::string> sidecar;  // "{digest}" stands for the model's digest
    bool usable;
    bool model_kept;
    bool sidecar_kept;
  };
  // A lower-case digest, or an upper-case one followed by a newline, is accepted. A missing
  // sidecar or a mismatching one makes the model unusable, and both files are deleted.
  const Case cases[] = {
      {"matching", "{digest}", true, true, true},
      {"upper case with newline", "{DIGEST}\n", true, true, true},
      {"no sidecar", std::nullopt, false, false, false},
      {"mismatch", std::string(64, '0'), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs afresh, and the folder is removed at the end of the loop.
    install("open_closed_eye.onnx", "model bytes", std::nullopt);
    std::string digest = digest_of("open_closed_eye.onnx");
    if (c.sidecar) {
      std::string text = *c.sidecar;
      std::string upper = digest;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Replaces the 8 characters of the placeholder with the digest text.
      if (auto at = text.find("{digest}"); at != std::string::npos) text.replace(at, 8, digest);
      if (auto at = text.find("{DIGEST}"); at != std::string::npos) text.replace(at, 8, upper);
      lumivar::testing::write_file(models_ / "open_closed_eye.onnx.sha256", text);
    }
    const auto resolved = resolve_model_paths(&context_);
    EXPECT_EQ(resolved.eye_state.has_value(), c.usable);
    if (c.usable) {
      EXPECT_EQ(*resolved.eye_state, models_ / "open_closed_eye.onnx");
    }
    // Only the eye-state model was installed, so every other slot stays empty.
    EXPECT_FALSE(resolved.centerface || resolved.face_landmarker || resolved.expression || resolved.vlm);
    EXPECT_EQ(fs::exists(models_ / "open_closed_eye.onnx"), c.model_kept);
    EXPECT_EQ(fs::exists(models_ / "open_closed_eye.onnx.sha256"), c.sidecar_kept);
    fs::remove_all(models_);
  }
}

TEST_F(ModelPathsTest, FileWithThePinnedDigestIsUsedWhateverItsSidecarSays) {
  // An install that ended between placing the file and writing its sidecar left good bytes.
  const std::string bytes = "pinned model bytes";
  install("open_closed_eye.onnx", bytes, std::nullopt);
  const std::string digest = digest_of("open_closed_eye.onnx");
  // Pins the file's digest in the bundled list. The override is cleared at the end of the test.
  model_install::set_bundled_models_for_testing(
      std::vector<model_install::BundledModel>{{"eye_state", "open_closed_eye.onnx", digest, bytes.size()}});
  // First with no sidecar, then with a mismatching one. The pinned bytes are used and kept both
  // times.
  for (const std::optional<std::string>& sidecar : {std::optional<std::string>(), std::optional(std::string(64, '0'))}) {
    if (sidecar) lumivar::testing::write_file(models_ / "open_closed_eye.onnx.sha256", *sidecar);
    EXPECT_EQ(resolve_model_paths(&context_).eye_state, models_ / "open_closed_eye.onnx");
    EXPECT_TRUE(fs::exists(models_ / "open_closed_eye.onnx"));
  }
  // Other bytes are still judged by the sidecar alone.
  install("open_closed_eye.onnx", "other bytes", std::nullopt);
  EXPECT_FALSE(resolve_model_paths(&context_).eye_state);
  EXPECT_FALSE(fs::exists(models_ / "open_closed_eye.onnx"));
  model_install::set_bundled_models_for_testing(std::nullopt);
}

TEST_F(ModelPathsTest, ModelBeingInstalledCountsAsMissingAndIsLeftAlone) {
  install("expression.onnx", "half-installed bytes", std::nullopt);  // no sidecar yet
  {
    // While the install lock is held, the file counts as missing and is neither judged nor
    // removed.
    std::lock_guard installing(model_install::model_install_lock("expression.onnx"));
    EXPECT_FALSE(resolve_model_paths(&context_).expression);
    EXPECT_TRUE(fs::exists(models_ / "expression.onnx"));
  }
  EXPECT_FALSE(resolve_model_paths(&context_).expression);  // no install: judged, and deleted
  EXPECT_FALSE(fs::exists(models_ / "expression.onnx"));
}

// Culls of two engagements that start together both check the installed models: neither may
// take the other's check for a running install and cull without the model.
TEST_F(ModelPathsTest, ChecksOfTwoCullsAtOnceBothGetTheInstalledModel) {
  // 16 MiB, so both checks are still hashing when they overlap.
  install("expression.onnx", std::string(16 * 1024 * 1024, 'm'), std::nullopt);  // hashing takes a while
  lumivar::testing::write_file(models_ / "expression.onnx.sha256", digest_of("expression.onnx"));
  constexpr int ROUNDS = 4;
  // The barrier makes both threads start each of the four rounds together.
  std::barrier start(2);
  std::atomic<int> missing{0};
  const auto check = [&] {
    for (int round = 0; round < ROUNDS; ++round) {
      start.arrive_and_wait();
      if (!resolve_model_paths(&context_).expression) ++missing;
    }
  };
  {
    // jthread joins when the block ends, so both threads have finished all rounds before the count
    // is read.
    std::jthread other(check);
    check();
  }
  EXPECT_EQ(missing.load(), 0);
  EXPECT_TRUE(fs::exists(models_ / "expression.onnx"));
}

TEST(ValidateLocalFilename, RefusesNamesThatLeaveTheFolder) {
  // The names are empty, ".", "..", names with a forward or back slash, and one with an embedded
  // NUL. The NUL survives because the string is built with an explicit length of 3.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    const auto refused = validate_local_filename(name);
    ASSERT_FALSE(refused.has_value()) << name;
    // The message ends with the rejected name.
    EXPECT_EQ(refused.error().message(),
              "Failed to resolve path: invalid local_filename (rejected for path-traversal safety): " + name);
  }
  EXPECT_TRUE(validate_local_filename("centerface.onnx").has_value());
  // Only the exact names "." and ".." are refused, so a name that merely begins with dots is
  // allowed.
  EXPECT_TRUE(validate_local_filename("..onnx").has_value());
}

TEST_F(ModelPathsTest, UnreadableSidecarLeavesBothFilesInPlace) {
  install("expression.onnx", "model bytes", std::nullopt);
  // A directory in the sidecar's place exists but cannot be read. That leaves the model unusable
  // without deleting either file.
  fs::create_directories(models_ / "expression.onnx.sha256");  // exists, cannot be read as text
  EXPECT_FALSE(resolve_model_paths(&context_).expression);
  EXPECT_TRUE(fs::exists(models_ / "expression.onnx"));
  EXPECT_TRUE(fs::exists(models_ / "expression.onnx.sha256"));
}

TEST_F(ModelPathsTest, VariableWinsOverTheInstalledModelUnchecked) {
  install("open_closed_eye.onnx", "model bytes", std::nullopt);  // would be deleted if checked
  ::setenv("EYE_STATE_MODEL_PATH", "/nowhere/eye.onnx", 1);
  EXPECT_EQ(resolve_model_paths(&context_).eye_state, fs::path("/nowhere/eye.onnx"));
  EXPECT_TRUE(fs::exists(models_ / "open_closed_eye.onnx"));
  ::setenv("EYE_STATE_MODEL_PATH", "", 1);
  EXPECT_EQ(resolve_model_paths(&context_).eye_state, fs::path());
  ::unsetenv("EYE_STATE_MODEL_PATH");
  // Without a context there is no folder to look in, so the result is empty and nothing is
  // touched.
  EXPECT_FALSE(resolve_model_paths(nullptr).eye_state);  // no context: the folder is not consulted
  EXPECT_TRUE(fs::exists(models_ / "open_closed_eye.onnx"));
  ::setenv("EYE_STATE_MODEL_PATH", "\xff", 1);  // not UTF-8: ignored, so the installed file is checked
  EXPECT_FALSE(resolve_model_paths(&context_).eye_state);
  EXPECT_FALSE(fs::exists(models_ / "open_closed_eye.onnx"));
}

TEST_F(ModelPathsTest, SidecarPathAppendsToTheFullName) {
  // ".sha256" is appended to the whole file name, so the ".onnx" extension is kept.
  EXPECT_EQ(hash_sidecar_path("/m/expression.onnx"), fs::path("/m/expression.onnx.sha256"));
}

}  // namespace
}  // namespace lumivar::imaging::finalize
