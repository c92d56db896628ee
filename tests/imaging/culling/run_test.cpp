// The cull run with injected per-photo work: grouping and bucket order, verdict writing, the
// unassigned photos, the running totals of the progress records, cancellation between buckets
// and failures.
#include "imaging/culling/run.h"

#include <map>

#include <gtest/gtest.h>

#include "cull_fixture.h"
#include "lib/app_state.h"
#include "support/test_environment.h"

namespace lumivar::imaging::culling {
namespace {

using cache::manifest::BucketConfidence;
using cache::manifest::CullDecision;
using cache::manifest::PhotoRow;
using lumivar::testing::photo_row;
using lumivar::testing::SeedPhoto;
using Ids = std::vector<std::string>;

// A face result with open eyes, looking at the camera.
FaceStackResult face(float score, float left_eye = 0.9F) {
  // The left eye is a parameter so a test can close one eye, as q1 does with 0.1. The signals are
  // later checked in their stored JSON form.
  FaceStackResult r;
  r.score = score;
  r.best_signals = FaceSignals{0.5F, 0.9F, 0.0F, 0.0F, 0.0F, 0.1F};
  r.best_eyes = ml::EyeOpenness{left_eye, 0.9F, false};
  return r;
}

// Fixture for whole cull runs over a manifest in a temporary directory. The injected signal_fn
// first calls the on_signal_ hook, which tests use to cancel or delete in the middle of a bucket.
// It then returns the photo's entry in results_, or an empty FaceStackResult when there is none.
// has_face answers true only for ids in faces_.
class CullRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = scoring_profile::load_preset_profile("studio");
    ASSERT_TRUE(profile);
    profile_ = *profile;
    // Target and floor of 1, so one good photo per bucket is enough to keep and to meet coverage.
    profile_.pick_policy.target_per_bucket = 1;
    profile_.pick_policy.floor_per_bucket = 1;
    auto opened = cache::manifest::Manifest::open(dir_ / "manifest.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    manifest_.emplace(std::move(*opened));
  }

  // A distinct small preview for `id` (seeded noise, so no two hash alike).
  std::string preview(const std::string& id) {
    // Seeding the noise from the id's hash gives each photo different content, so no two previews
    // fall into one burst by their hashes.
    const auto path = dir_ / (id + ".ppm");
    lumivar::testing::write_preview(path, 64, 48, {}, {}, 127,
                                    static_cast<uint32_t>(std::hash<std::string>{}(id)));
    return path.string();
  }

  SeedPhoto photo(std::string id, std::optional<std::string> student, std::string time,
                  std::optional<BucketConfidence> confidence = BucketConfidence::High) {
    SeedPhoto seed{.id = id,
                   .capture_time = std::move(time),
                   .student = std::move(student),
                   .confidence = confidence};
    seed.preview_path = preview(id);
    return seed;
  }

  CullFunctions functions() {
    CullFunctions f;
    f.signal_fn = [this](const PhotoRow& photo, const ml::DecodedImage*,
                         const scoring_profile::TomlProfileFile&)
        -> std::expected<FaceStackResult, ImagingError> {
      // The hook runs before the lookup, so the cancel flag or a deletion takes effect while the
      // current bucket is still being scored.
      if (on_signal_) on_signal_(photo.id);
      const auto it = results_.find(photo.id);
      // An unknown id gets a default result, which the tests treat as a photo with no face (q2
      // ends rejected with no signals).
      if (it == results_.end()) return FaceStackResult{};
      return it->second;
    };
    f.has_face = [this](std::string_view id,
                        const ml::DecodedImage&) -> std::expected<bool, ImagingError> {
      return faces_.contains(std::string(id));
    };
    return f;
  }

  std::expected<CullRunSummary, ImagingError> run(std::string engagement = "eng") {
    // The sink records every progress and cancellation record, so tests can compare them as
    // strings.
    return cull_engagement(engagement, profile_, *manifest_, functions(), state_, sink_,
                           std::chrono::steady_clock::now());
  }

  lumivar::testing::TempDir dir_;
  scoring_profile::TomlProfileFile profile_;
  std::optional<cache::manifest::Manifest> manifest_;
  lib::AppState state_;
  lumivar::testing::RecordingCullSink sink_;
  std::map<std::string, std::expected<FaceStackResult, ImagingError>> results_;
  std::set<std::string> faces_;
  std::function<void(const std::string&)> on_signal_;
};

TEST_F(CullRunTest, CullsBucketsInByteOrderWithRunningTotals) {
  lumivar::testing::seed_photos(
      *manifest_, "eng",
      {
          // B2: a burst of two (same camera, 500 ms apart) and a later acceptable photo.
          photo("p1", "B2", "2026-05-04T09:00:00Z"),
          photo("p2", "B2", "2026-05-04T09:00:00.500Z"),
          photo("p3", "B2", "2026-05-04T09:00:10Z"),
          // a: a closed eye and a photo without a face: nothing kept, low coverage.
          photo("q1", "a", "2026-05-04T09:01:00Z"),
          photo("q2", "a", "2026-05-04T09:01:10Z"),
          // b10: a scoring failure and an acceptable photo.
          photo("r1", "b10", "2026-05-04T09:02:00Z"),
          photo("r2", "b10", "2026-05-04T09:02:10Z"),
          // Taken away from every student by hand: the bucket "unknown".
          photo("u1", std::nullopt, "2026-05-04T09:03:00Z", BucketConfidence::ManualOverride),
          // Without a student: judged by face detection alone; n3's preview is unreadable.
          photo("n1", std::nullopt, "2026-05-04T09:04:00Z", BucketConfidence::Unassigned),
          photo("n2", std::nullopt, "2026-05-04T09:04:10Z", BucketConfidence::Unassigned),
          SeedPhoto{.id = "n3",
                    .capture_time = "2026-05-04T09:04:20Z",
                    .confidence = BucketConfidence::Unassigned,
                    .preview_path = (dir_ / "missing.jpg").string()},
          // Decided by hand: left alone.
          photo("m1", "B2", "2026-05-04T09:05:00Z"),
      });
  // Another engagement in the same manifest is not touched.
  lumivar::testing::seed_photos(*manifest_, "other", {photo("o1", "B2", "2026-05-04T09:00:00Z")});
  // Burst indexes left by an earlier cull, for photos that are no longer in a burst.
  ASSERT_TRUE(
      manifest_->write_bucket_cull_results({}, {{"p3", 4}, {"r2", 7}, {"n2", 3}, {"m1", 9}}));
  // Marks m1 as decided by hand. The run must then leave the whole row, including the stale burst
  // index 9, untouched.
  ASSERT_TRUE(manifest_->override_pick("m1", CullDecision::Rejected));
  const PhotoRow m1_before = photo_row(*manifest_, "m1");

  // r1's scoring fails, and q1 has a closed left eye despite the best score.
  results_ = {{"p1", face(3.5F)},
              {"p2", face(3.4F)},
              {"p3", face(2.8F)},
              {"q1", face(3.9F, 0.1F)},
              {"r1", std::unexpected(ImagingError::make(ImagingErrorKind::OnnxRuntime, "boom"))},
              {"r2", face(3.0F)},
              {"u1", face(3.3F)}};
  // Among the unassigned photos only n2 and n3 report a face, so n1 is rejected. n3 ends undecided
  // even though its preview can't be read.
  faces_ = {"n2", "n3"};

  const auto summary = run();
  ASSERT_TRUE(summary) << summary.error().message();

  const std::string prefix = R"(progress {"engagementId":"eng",)";
  // The totals include the unassigned photos, which are judged before any bucket (n1 rejected, n2
  // and n3 in review). B2 then adds p1 kept, p2 review and p3 rejected, giving 1/2/3. Bucket a
  // adds two rejects and flags low coverage. b10 adds r2 kept and the failed r1 to review. unknown
  // adds u1 kept.
  EXPECT_EQ(
      sink_.calls(),
      (Ids{
          prefix +
              R"("completedBuckets":1,"totalBuckets":4,"currentPhase":"writing","kept":1,"rejected":2,"review":3,"reshootBuckets":0})",
          prefix +
              R"("completedBuckets":2,"totalBuckets":4,"currentPhase":"writing","kept":1,"rejected":4,"review":3,"reshootBuckets":0,"lowCoverageStudentId":"a"})",
          prefix +
              R"("completedBuckets":3,"totalBuckets":4,"currentPhase":"writing","kept":2,"rejected":4,"review":4,"reshootBuckets":0})",
          prefix +
              R"("completedBuckets":4,"totalBuckets":4,"currentPhase":"writing","kept":3,"rejected":4,"review":4,"reshootBuckets":0})"}));
  EXPECT_EQ(summary->low_coverage_student_ids, Ids{"a"});
  EXPECT_EQ(summary->buckets, 4U);
  // Eleven photos: the twelve seeded for "eng" minus the hand-decided m1. Undecided counts p2, r1,
  // n2 and n3, and the scoring failure r1 is also counted as failed.
  EXPECT_EQ(summary->photos, 11U);
  EXPECT_EQ(summary->kept, 3U);
  EXPECT_EQ(summary->rejected, 4U);
  EXPECT_EQ(summary->undecided, 4U);
  EXPECT_EQ(summary->failed, 1U);
  EXPECT_EQ(summary->reshoot_buckets, 0U);

  struct Row {
    std::string id;
    CullDecision decision;
    std::optional<double> score;
    std::optional<int64_t> xmp;
    std::optional<int64_t> burst;
    bool signals;
  };
  // Kept rows get rating 5 and rejected rows get -1; undecided rows get none. Only p1 and p2 share
  // a burst and so keep index 0, while stale indexes on p3, r2 and n2 are cleared. Scores stored
  // from 3.4F and similar values are the float widened to double. Rows without a scored face have
  // no score and no signals.
  const Row rows[] = {
      {"p1", CullDecision::Kept, 3.5, 5, 0, true},
      {"p2", CullDecision::Undecided, static_cast<double>(3.4F), std::nullopt, 0, true},
      {"p3", CullDecision::Rejected, static_cast<double>(2.8F), -1, std::nullopt, true},
      {"q1", CullDecision::Rejected, static_cast<double>(3.9F), -1, std::nullopt, true},
      {"q2", CullDecision::Rejected, std::nullopt, -1, std::nullopt, false},
      {"r1", CullDecision::Undecided, std::nullopt, std::nullopt, std::nullopt, false},
      {"r2", CullDecision::Kept, 3.0, 5, std::nullopt, true},
      {"u1", CullDecision::Kept, static_cast<double>(3.3F), 5, std::nullopt, true},
      {"n1", CullDecision::Rejected, std::nullopt, -1, std::nullopt, false},
      {"n2", CullDecision::Undecided, std::nullopt, std::nullopt, std::nullopt, false},
      {"n3", CullDecision::Undecided, std::nullopt, std::nullopt, std::nullopt, false},
      {"o1", CullDecision::Pending, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Row& expected : rows) {
    const PhotoRow row = photo_row(*manifest_, expected.id);
    EXPECT_EQ(row.cull_decision, expected.decision) << expected.id;
    EXPECT_EQ(row.cull_score, expected.score) << expected.id;
    EXPECT_EQ(row.xmp_rating, expected.xmp) << expected.id;
    // An index written by an earlier cull must not survive a run that puts the photo in no burst.
    EXPECT_EQ(row.burst_index, expected.burst) << expected.id;
    EXPECT_EQ(row.face_signals_json.has_value(), expected.signals) << expected.id;
  }
  EXPECT_EQ(
      photo_row(*manifest_, "p1").face_signals_json,
      R"({"smile_score":0.5,"gaze_at_camera":0.9,"head_yaw_deg":0.0,"head_pitch_deg":0.0,"head_roll_deg":0.0,"mouth_openness":0.1})");
  // The manually decided photo keeps every field, its old burst index included.
  EXPECT_EQ(photo_row(*manifest_, "m1"), m1_before);
}

TEST_F(CullRunTest, CancellationTakesEffectAtTheNextBucket) {
  lumivar::testing::seed_photos(
      *manifest_, "eng",
      {photo("a1", "s1", "2026-05-04T09:00:00Z"), photo("b1", "s2", "2026-05-04T09:01:00Z"),
       photo("c1", "s3", "2026-05-04T09:02:00Z"),
       photo("n1", std::nullopt, "2026-05-04T09:03:00Z", BucketConfidence::Unassigned)});
  results_ = {{"a1", face(3.5F)}, {"b1", face(3.5F)}, {"c1", face(3.5F)}};
  // The flag is set while the second bucket is being scored.
  on_signal_ = [this](const std::string& id) {
    // b1's bucket is the second one; the flag is only read between buckets, so that bucket still
    // finishes and is written.
    if (id == "b1") state_.cancel_flag("eng")->store(true);
  };
  const auto summary = run();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind, ImagingErrorKind::PipelineCancelled);
  EXPECT_EQ(summary.error().message(), "Pipeline cancelled");
  const Ids calls = sink_.calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_NE(calls[1].find(R"("completedBuckets":2,)"), std::string::npos) << calls[1];
  EXPECT_EQ(calls[2], R"(cancelled {"engagementId":"eng","completedBuckets":2})");
  // The unassigned n1 was judged before the buckets, so cancellation doesn't undo its rejection.
  EXPECT_EQ(photo_row(*manifest_, "b1").cull_decision, CullDecision::Kept);
  EXPECT_EQ(photo_row(*manifest_, "c1").cull_decision, CullDecision::Pending);
  EXPECT_EQ(photo_row(*manifest_, "n1").cull_decision, CullDecision::Rejected);

  // Set before the run: the unassigned photos are still judged, then nothing else.
  ASSERT_TRUE(
      manifest_->write_bucket_cull_results({{"n1", std::nullopt, CullDecision::Pending}}, {}));
  lumivar::testing::RecordingCullSink second;
  const auto again = cull_engagement("eng", profile_, *manifest_, functions(), state_, second,
                                     std::chrono::steady_clock::now());
  ASSERT_FALSE(again);
  // The flag is still set from the first run. The unassigned photo is judged again, then the run
  // cancels before the first bucket with zero completed.
  EXPECT_EQ(second.calls(), Ids{R"(cancelled {"engagementId":"eng","completedBuckets":0})"});
  EXPECT_EQ(photo_row(*manifest_, "n1").cull_decision, CullDecision::Rejected);
  EXPECT_EQ(photo_row(*manifest_, "c1").cull_decision, CullDecision::Pending);
}

TEST_F(CullRunTest, EngagementsWithoutBuckets) {
  auto summary = run("empty");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->photos, 0U);
  EXPECT_EQ(summary->buckets, 0U);
  EXPECT_TRUE(summary->low_coverage_student_ids.empty());

  lumivar::testing::seed_photos(
      *manifest_, "eng",
      {photo("n1", std::nullopt, "2026-05-04T09:00:00Z", BucketConfidence::Unassigned),
       photo("n2", std::nullopt, "2026-05-04T09:00:01Z", BucketConfidence::Unassigned),
       // Never bucketed: no confidence at all.
       photo("n3", std::nullopt, "2026-05-04T09:00:02Z", std::nullopt)});
  faces_ = {"n2"};
  summary = run();
  ASSERT_TRUE(summary);
  // With no buckets there are no progress records. n3, which was never bucketed, is judged by face
  // detection like the unassigned photos: n1 and n3 are rejected and n2 is undecided.
  EXPECT_TRUE(sink_.calls().empty());
  EXPECT_EQ(summary->photos, 3U);
  EXPECT_EQ(summary->buckets, 0U);
  EXPECT_EQ(summary->rejected, 2U);
  EXPECT_EQ(summary->undecided, 1U);
}

TEST_F(CullRunTest, AFailedBucketWriteKeepsThatBucketAsItWas) {
  lumivar::testing::seed_photos(
      *manifest_, "eng",
      {photo("a1", "s1", "2026-05-04T09:00:00Z"), photo("b1", "s2", "2026-05-04T09:01:00Z"),
       photo("b2", "s2", "2026-05-04T09:02:00Z")});
  results_ = {{"a1", face(3.5F)}, {"b1", face(3.5F)}, {"b2", face(3.0F)}};
  // b2 is deleted by another connection while its bucket is scored.
  auto other = cache::manifest::Manifest::open(dir_ / "manifest.sqlite");
  ASSERT_TRUE(other);
  on_signal_ = [&](const std::string& id) {
    // Deleting b2 from a second connection while b1 is being scored makes the write of bucket s2
    // fail.
    if (id == "b1") ASSERT_TRUE(other->delete_photos_by_ids("eng", {"b2"}));
  };
  const auto summary = run();
  ASSERT_FALSE(summary);
  // a1's bucket was written before the failure and stays Kept. b1 stays Pending, because its
  // bucket's write is all or nothing. Only the first bucket's progress record was sent.
  EXPECT_EQ(summary.error().message(), "Photo not found: b2");
  EXPECT_EQ(photo_row(*manifest_, "a1").cull_decision, CullDecision::Kept);
  EXPECT_EQ(photo_row(*manifest_, "b1").cull_decision, CullDecision::Pending);
  EXPECT_EQ(sink_.calls().size(), 1U);
}

TEST_F(CullRunTest, SignalFnPathLeavesUnassignedPhotosAlone) {
  lumivar::testing::seed_photos(
      *manifest_, "eng",
      {photo("a1", "s1", "2026-05-04T09:00:00Z"),
       photo("n1", std::nullopt, "2026-05-04T09:01:00Z", BucketConfidence::Unassigned)});
  results_ = {{"a1", face(3.5F)}};
  // This entry point has no has_face, so unassigned photos are counted but not judged: n1 stays
  // Pending and nothing is rejected.
  const auto summary = run_cull_pipeline_with_signal_fn("eng", profile_, *manifest_, state_, sink_,
                                                        functions().signal_fn);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->photos, 2U);
  EXPECT_EQ(summary->rejected, 0U);
  EXPECT_EQ(photo_row(*manifest_, "a1").cull_decision, CullDecision::Kept);
  EXPECT_EQ(photo_row(*manifest_, "n1").cull_decision, CullDecision::Pending);
}

TEST(GroupPhotosByBucket, SkipsManualVerdictsAndKeysMissingStudentsAsUnknown) {
  auto row = [](std::string id, std::optional<std::string> student,
                std::optional<BucketConfidence> confidence, bool manual = false) {
    PhotoRow r;
    r.id = std::move(id);
    r.bucket_student_id = std::move(student);
    r.bucket_confidence = confidence;
    r.manually_decided = manual;
    return r;
  };
  // A manual override with a student joins that student's bucket, and one without a student goes
  // to "unknown". Manually decided rows are skipped. Unassigned rows go to the separate list even
  // when they name a student.
  const BucketGrouping grouping = group_photos_by_bucket({
      row("1", "b10", BucketConfidence::High),
      row("2", "B2", BucketConfidence::ManualOverride),
      row("3", std::nullopt, BucketConfidence::ManualOverride),
      row("4", "a", BucketConfidence::High, true),
      row("5", "a", BucketConfidence::High),
      row("6", "a", BucketConfidence::Unassigned),
      row("7", "b10", BucketConfidence::High),
  });
  Ids keys;
  for (const auto& [key, photos] : grouping.buckets) keys.push_back(key);
  // Keys are in byte order, so upper-case "B2" comes before "a", and "b10" before "unknown".
  // Photos within a bucket keep their input order, so "7" follows "1".
  EXPECT_EQ(keys, (Ids{"B2", "a", "b10", "unknown"}));
  EXPECT_EQ(grouping.buckets.at("b10").size(), 2U);
  EXPECT_EQ(grouping.buckets.at("b10")[1].id, "7");
  EXPECT_EQ(grouping.buckets.at("a").size(), 1U);
  ASSERT_EQ(grouping.unassigned.size(), 1U);
  EXPECT_EQ(grouping.unassigned[0].id, "6");
}

}  // namespace
}  // namespace lumivar::imaging::culling
