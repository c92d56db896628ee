// The culling harness: profile arguments, model loading from the environment, and a cull of a
// small test set in memory with the stand-in models of the build tree.
#include "tools/corpus_harness.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "support/stand_in_models.h"
#include "support/test_environment.h"
#include "support/test_jpeg.h"

namespace lumivar::tools {
namespace {

namespace fs = std::filesystem;
using cache::manifest::CullDecision;

// Each test gets its own temporary folder, and the destructor sets the model count back to zero so
// that model path variables set by one test do not carry into the next.
class CorpusHarnessTest : public ::testing::Test {
 protected:
  ~CorpusHarnessTest() override { set_models(0); }

  static void set_models(size_t count) { lumivar::testing::set_stand_in_model_variables(count); }

  lumivar::testing::TempDir dir_;
};

TEST_F(CorpusHarnessTest, ResolvesPresetsByExactNameAndElseReadsAFile) {
  auto studio = resolve_profile_arg("studio");
  ASSERT_TRUE(studio.has_value()) << studio.error();
  EXPECT_EQ(studio->label, "studio (embedded)");
  EXPECT_EQ(studio->profile.profile.name, "studio");

  // Preset names match exactly, so "Studio" is not the studio preset. It is then read as a file
  // path, and the failure names that path.
  EXPECT_EQ(resolve_profile_arg("Studio").error(),
            "load profile from path 'Studio': Scoring profile I/O error: Studio: No such file or "
            "directory");

  const fs::path file = dir_ / "mine.toml";
  std::string text(imaging::culling::scoring_profile::LIFESTYLE_PRESET_TOML);
  // 18 is the length of name = "lifestyle". Renaming the copied preset shows that the profile's
  // name comes from the file, while its label is the path.
  text.replace(text.find("name = \"lifestyle\""), 18, "name = \"mine\"");
  lumivar::testing::write_file(file, text);
  auto mine = resolve_profile_arg(file.string());
  ASSERT_TRUE(mine.has_value()) << mine.error();
  EXPECT_EQ(mine->label, file.string());
  EXPECT_EQ(mine->profile.profile.name, "mine");

  lumivar::testing::write_file(file, "not = [toml");
  EXPECT_TRUE(resolve_profile_arg(file.string())
                  .error()
                  .starts_with("load profile from path '" + file.string() +
                               "': Scoring profile parse failed: "));
}

TEST_F(CorpusHarnessTest, NamesTheFirstMissingOrUnloadableModel) {
  const std::string missing_texts[] = {
      "CENTERFACE_MODEL_PATH is not set and dev fixtures not found. Set the env var or run from "
      "repo root in debug "
      "mode.",
      "FACE_LANDMARKER_MODEL_PATH is not set and dev fixtures not found.",
      "EYE_STATE_MODEL_PATH is not set and dev fixtures not found.",
      "EXPRESSION_MODEL_PATH is not set and dev fixtures not found.",
  };
  // With set = k the first k variables are set, so the error names variable k + 1: set 0 names
  // CenterFace and set 3 names Expression.
  for (size_t set = 0; set < std::size(missing_texts); ++set) {
    set_models(set);
    EXPECT_EQ(load_cull_models().error(), missing_texts[set]);
  }

  set_models(4);
  ::setenv("CENTERFACE_MODEL_PATH", (dir_ / "absent.onnx").c_str(), 1);
  EXPECT_TRUE(load_cull_models().error().starts_with("load CenterFace: "))
      << load_cull_models().error();
  set_models(4);
  ::setenv("EXPRESSION_MODEL_PATH",
           (lumivar::testing::stand_in_models_dir() / "not_a_model.onnx").c_str(), 1);
  EXPECT_TRUE(load_cull_models().error().starts_with("load Expression: "))
      << load_cull_models().error();
}

TEST_F(CorpusHarnessTest, PoolsHoldOneSessionPerDataParallelThread) {
  set_models(4);
  // Loading inside a three-thread arena gives each model pool three sessions, one per thread that
  // can run work there.
  tbb::task_arena arena(3);
  const auto models = arena.execute([] { return load_cull_models(); });
  ASSERT_TRUE(models.has_value()) << models.error();
  EXPECT_EQ(models->centerface->size(), 3u);
  EXPECT_EQ(models->face_landmarker->size(), 3u);
  EXPECT_EQ(models->eye_state->size(), 3u);
  EXPECT_EQ(models->expression->size(), 3u);
}

TEST_F(CorpusHarnessTest, CullsThePresentRowsOfATestSetInMemory) {
  set_models(4);
  const fs::path corpus = dir_ / "corpus";
  // Only two of the three rows get a file. kid_01/photo_002.jpg stays missing and is skipped with
  // a warning rather than failing the run.
  lumivar::testing::write_stand_in_shot(corpus / "kid_01" / "photo_001-keep.jpg", {});
  lumivar::testing::write_stand_in_shot(corpus / "kid_02" / "photo_001.jpg", {.blue = 0});
  const std::vector<CorpusRow> rows = {
      {"kid_01/photo_001-keep.jpg", "kid_01", "2024-05-14T10:00:00Z", std::nullopt, 1, true},
      {"kid_01/photo_002.jpg", "kid_01", "2024-05-14T10:00:01Z", std::nullopt, 1, false},
      {"kid_02/photo_001.jpg", "kid_02", "2024-05-14T11:00:00Z", std::nullopt, 1, false},
  };
  auto models = load_cull_models();
  ASSERT_TRUE(models.has_value()) << models.error();
  auto profile = resolve_profile_arg("lifestyle");
  ASSERT_TRUE(profile.has_value());

  ::testing::internal::CaptureStderr();
  const auto culled = run_corpus_pipeline("scratch", rows, corpus, profile->profile, *models);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(culled.has_value()) << culled.error();
  // The rejected count goes from 1 to 2 over the two buckets while only two photos are present, so
  // each line carries totals so far. Neither photo is kept, the -keep one included.
  EXPECT_EQ(err,
            "  ! missing corpus file (skipping): " + (corpus / "kid_01/photo_002.jpg").string() +
                "\n"
                "  [cull] bucket 1/2 \u2014 kept=0 rejected=1 review=0\n"
                "  [cull] bucket 2/2 \u2014 kept=0 rejected=2 review=0\n");
  // The missing row leaves no entry, so the results are rows 0 and 2 in row order, matched below
  // through rows[i * 2].
  ASSERT_EQ(culled->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& photo = (*culled)[i];
    const std::string new_path = rows[i * 2].new_path;
    EXPECT_EQ(photo.id, new_path);
    EXPECT_EQ(photo.engagement_id, "scratch");
    EXPECT_EQ(photo.preview_path, (corpus / new_path).string());
    EXPECT_EQ(photo.staging_path, "/staging/" + new_path);
    EXPECT_EQ(photo.thumbnail_path, "/thumbnails/" + new_path);
    // Both photos carry the same fixed capture time, not the taken-at times of their rows.
    EXPECT_EQ(photo.capture_time, "2026-05-01T10:00:00Z");
    EXPECT_EQ(photo.bucket_student_id, rows[i * 2].kid_id);
    // The test pins only that each photo got a settled decision and a score, not which decision.
    EXPECT_NE(photo.cull_decision, CullDecision::Pending);
    EXPECT_TRUE(photo.cull_score.has_value());
  }

  // Each run has its own database; a repeated path is refused at its second insert.
  const std::vector<CorpusRow> twice = {rows[0], rows[0]};
  // The duplicate makes the whole run return an error naming the path, not a shorter list.
  const auto refused = run_corpus_pipeline("scratch", twice, corpus, profile->profile, *models);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("insert_photo 'kid_01/photo_001-keep.jpg': "))
      << refused.error();
}

}  // namespace
}  // namespace lumivar::tools
