// Cull verdicts, manual picks, burst promotion and bucket assignments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/manifest/manifest.h"
#include "manifest_fixture.h"

namespace lumivar::cache::manifest {
namespace {

using testing::sample_photo;

// Photo state that the verdict rules touch.
struct Verdict {
  // decision, rating and manual mirror the row's cull_decision, xmp_rating and manually_decided.
  CullDecision decision;
  std::optional<int64_t> rating;
  bool manual;
  // The defaulted equality and the printer below let EXPECT_EQ compare whole verdicts and print
  // them on failure as decision/rating/manual.
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << as_str(v.decision) << "/" << (v.rating ? std::to_string(*v.rating) : "null") << "/"
            << (v.manual ? "manual" : "auto");
}

class Verdicts : public ::testing::Test {
 protected:
  Manifest m_ = testing::memory_manifest();

  // Adds a photo of `student` in `burst` with an automatic verdict.
  void add(const std::string& id, std::optional<std::string> student, std::optional<int64_t> burst,
           CullDecision decision) {
    ASSERT_TRUE(m_.insert_photo(sample_photo(id)).has_value());
    ASSERT_TRUE(m_.update_bucket_assignment(id, student, BucketConfidence::High).has_value());
    // The automatic verdict goes through the batch writer with a fixed score and face signals. It
    // gives rating 5 only to Kept photos and sets the burst from the second list, so
    // manually_decided stays false.
    ASSERT_TRUE(m_.write_bucket_cull_results(
                      {{id, 0.5, decision, decision == CullDecision::Kept ? std::optional<int64_t>(5) : std::nullopt,
                        "{\"smile\":1}"}},
                      {{id, burst}})
                    .has_value());
  }

  // On a failed read or a missing row, a failure is recorded and a default Verdict is returned so
  // comparisons still run.
  Verdict verdict(const std::string& id) {
    auto row = m_.get_photo(id);
    EXPECT_TRUE(row && *row) << id;
    if (!row || !*row) return {};
    return {(*row)->cull_decision, (*row)->xmp_rating, (*row)->manually_decided};
  }
};

// The expected states: an automatic keep carries add's rating 5, an automatic reject has no
// rating, a manual keep has 5 and a manual reject is stamped with -1.
constexpr Verdict KEPT_AUTO{CullDecision::Kept, 5, false};
constexpr Verdict REJECTED_AUTO{CullDecision::Rejected, std::nullopt, false};
constexpr Verdict KEPT_MANUAL{CullDecision::Kept, 5, true};
constexpr Verdict REJECTED_MANUAL{CullDecision::Rejected, -1, true};

// A manual keep demotes every other Kept photo that shares both the student and the burst to a
// manual reject. Photos of another student or burst keep their automatic verdicts. The undecided
// sibling was not Kept, so it is untouched.
TEST_F(Verdicts, KeepingAPhotoDemotesTheOtherKeepersOfItsStudentsBurstOnly) {
  add("a", "s1", 1, CullDecision::Kept);
  add("b", "s1", 1, CullDecision::Rejected);
  add("c", "s1", 1, CullDecision::Kept);
  add("other-student", "s2", 1, CullDecision::Kept);
  add("other-burst", "s1", 2, CullDecision::Kept);
  add("undecided", "s1", 1, CullDecision::Undecided);

  ASSERT_TRUE(m_.override_pick("b", CullDecision::Kept).has_value());
  EXPECT_EQ(verdict("b"), KEPT_MANUAL);
  EXPECT_EQ(verdict("a"), REJECTED_MANUAL);
  EXPECT_EQ(verdict("c"), REJECTED_MANUAL);
  EXPECT_EQ(verdict("other-student"), KEPT_AUTO);
  EXPECT_EQ(verdict("other-burst"), KEPT_AUTO);
  EXPECT_EQ(verdict("undecided"), (Verdict{CullDecision::Undecided, std::nullopt, false}));
}

// A keep only demotes siblings when the photo has both a student and a burst. no-student shares
// burst 1 with keeper but has no student, so keeper stays kept.
TEST_F(Verdicts, KeepingAPhotoOutsideAnyBurstTouchesOnlyIt) {
  add("no-burst", "s1", std::nullopt, CullDecision::Rejected);
  add("no-student", std::nullopt, 1, CullDecision::Rejected);
  add("keeper", "s1", 1, CullDecision::Kept);
  ASSERT_TRUE(m_.override_pick("no-burst", CullDecision::Kept).has_value());
  ASSERT_TRUE(m_.override_pick("no-student", CullDecision::Kept).has_value());
  EXPECT_EQ(verdict("no-burst"), KEPT_MANUAL);
  EXPECT_EQ(verdict("no-student"), KEPT_MANUAL);
  EXPECT_EQ(verdict("keeper"), KEPT_AUTO);
}

// Reject, Undecided and Pending picks change only the chosen photo and set its manual flag.
// Undecided and Pending also clear its rating.
TEST_F(Verdicts, OtherManualVerdictsNeverTouchSiblings) {
  add("a", "s1", 1, CullDecision::Kept);
  add("b", "s1", 1, CullDecision::Kept);
  ASSERT_TRUE(m_.override_pick("a", CullDecision::Rejected).has_value());
  EXPECT_EQ(verdict("a"), REJECTED_MANUAL);
  EXPECT_EQ(verdict("b"), KEPT_AUTO);
  ASSERT_TRUE(m_.override_pick("a", CullDecision::Undecided).has_value());
  EXPECT_EQ(verdict("a"), (Verdict{CullDecision::Undecided, std::nullopt, true}));
  ASSERT_TRUE(m_.override_pick("a", CullDecision::Pending).has_value());
  EXPECT_EQ(verdict("a"), (Verdict{CullDecision::Pending, std::nullopt, true}));
  EXPECT_EQ(verdict("b"), KEPT_AUTO);
}

// An unknown id fails for both keep and reject without demoting the real keeper.
TEST_F(Verdicts, AnUnknownPhotoChangesNothing) {
  add("a", "s1", 1, CullDecision::Kept);
  for (auto decision : {CullDecision::Kept, CullDecision::Rejected}) {
    auto missing = m_.override_pick("ghost", decision);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Photo not found: ghost");
  }
  EXPECT_EQ(verdict("a"), KEPT_AUTO);
}

// Promotion fails as a whole when either id is unknown, leaving both photos as they were. A
// missing keeper id comes back in the error's first. On success the keeper becomes a manual reject
// and the sibling a manual keep. Promoting a photo to itself succeeds and leaves it kept.
TEST_F(Verdicts, PromotionSwapsTheKeeperAtomically) {
  add("keeper", "s1", 1, CullDecision::Kept);
  add("sibling", "s1", 1, CullDecision::Rejected);
  auto missing = m_.promote_burst_sibling("keeper", "ghost");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Photo not found: ghost");
  EXPECT_EQ(verdict("keeper"), KEPT_AUTO);
  EXPECT_EQ(m_.promote_burst_sibling("ghost", "sibling").error().first, "ghost");
  EXPECT_EQ(verdict("sibling"), REJECTED_AUTO);

  ASSERT_TRUE(m_.promote_burst_sibling("keeper", "sibling").has_value());
  EXPECT_EQ(verdict("keeper"), REJECTED_MANUAL);
  EXPECT_EQ(verdict("sibling"), KEPT_MANUAL);
  ASSERT_TRUE(m_.promote_burst_sibling("sibling", "sibling").has_value());
  EXPECT_EQ(verdict("sibling"), KEPT_MANUAL);
}

// The culling run's verdict replaces the decision and rating but leaves an earlier manual flag
// set.
TEST_F(Verdicts, TheCullingRunsVerdictLeavesTheManualFlag) {
  add("a", "s1", 1, CullDecision::Kept);
  ASSERT_TRUE(m_.override_pick("a", CullDecision::Rejected).has_value());
  ASSERT_TRUE(m_.set_cull_verdict("a", 0.9, CullDecision::Kept, 5, std::nullopt).has_value());
  EXPECT_EQ(verdict("a"), KEPT_MANUAL);
  EXPECT_EQ(m_.set_cull_verdict("ghost", std::nullopt, CullDecision::Kept, std::nullopt, std::nullopt).error().kind,
            ManifestErrorKind::PhotoNotFound);
}

// A manual rebucket moves the photo with ManualOverride confidence and resets it to an automatic
// Pending verdict. This discards even a manual keep, along with the score, rating, burst, cluster
// and face signals. A null student clears the assignment.
TEST_F(Verdicts, ManualRebucketInvalidatesTheVerdictIncludingAManualOne) {
  add("a", "s1", 1, CullDecision::Kept);
  ASSERT_TRUE(m_.override_pick("a", CullDecision::Kept).has_value());
  ASSERT_TRUE(m_.manual_rebucket("a", "s2").has_value());
  PhotoRow row = **m_.get_photo("a");
  EXPECT_EQ(row.bucket_student_id, std::optional<std::string>("s2"));
  EXPECT_EQ(row.bucket_confidence, std::optional(BucketConfidence::ManualOverride));
  EXPECT_EQ(row.cull_decision, CullDecision::Pending);
  EXPECT_FALSE(row.manually_decided);
  EXPECT_FALSE(row.cull_score || row.xmp_rating || row.burst_index || row.cluster_id || row.face_signals_json);

  ASSERT_TRUE(m_.manual_rebucket("a", std::nullopt).has_value());
  EXPECT_FALSE((*m_.get_photo("a"))->bucket_student_id.has_value());
  EXPECT_EQ(m_.manual_rebucket("ghost", "s1").error().kind, ManifestErrorKind::PhotoNotFound);
}

// One unknown id fails the whole batch, so neither a nor b loses its student. A successful
// unassign clears the student with ManualOverride confidence but keeps the verdict and burst. An
// empty list succeeds.
TEST_F(Verdicts, UnassignIsAllOrNothingAndKeepsVerdicts) {
  add("a", "s1", 1, CullDecision::Kept);
  add("b", "s2", 1, CullDecision::Rejected);
  auto failed = m_.unassign_photos({"a", "b", "ghost"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Photo not found: ghost");
  EXPECT_EQ((*m_.get_photo("a"))->bucket_student_id, std::optional<std::string>("s1"));
  EXPECT_EQ((*m_.get_photo("b"))->bucket_student_id, std::optional<std::string>("s2"));

  ASSERT_TRUE(m_.unassign_photos({"a", "b"}).has_value());
  const PhotoRow a = **m_.get_photo("a");
  EXPECT_FALSE(a.bucket_student_id.has_value());
  EXPECT_EQ(a.bucket_confidence, std::optional(BucketConfidence::ManualOverride));
  EXPECT_EQ(verdict("a"), KEPT_AUTO);
  EXPECT_EQ(a.burst_index, std::optional<int64_t>(1));
  EXPECT_TRUE(m_.unassign_photos({}).has_value());
}

// An unknown id in the verdict list aborts the whole write, so a keeps no verdict and no burst.
// Unknown ids in the burst list are skipped, and a null burst is accepted.
TEST_F(Verdicts, BucketCullResultsAreAllOrNothingWhileBurstsOfUnknownPhotosAreSkipped) {
  ASSERT_TRUE(m_.insert_photo(sample_photo("a")).has_value());
  ASSERT_TRUE(m_.insert_photo(sample_photo("b")).has_value());
  auto failed = m_.write_bucket_cull_results(
      {{"a", 0.8, CullDecision::Kept, 5, std::nullopt}, {"ghost", 0.1, CullDecision::Rejected, -1, std::nullopt}},
      {{"a", 3}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Photo not found: ghost");
  EXPECT_EQ(verdict("a"), (Verdict{CullDecision::Pending, std::nullopt, false}));
  EXPECT_FALSE((*m_.get_photo("a"))->burst_index.has_value());

  ASSERT_TRUE(m_.write_bucket_cull_results({{"a", 0.8, CullDecision::Kept, 5, "{\"s\":1}"}},
                                           {{"a", 3}, {"ghost", 4}, {"b", std::nullopt}})
                  .has_value());
  const PhotoRow a = **m_.get_photo("a");
  EXPECT_EQ(a.cull_score, std::optional(0.8));
  EXPECT_EQ(a.face_signals_json, std::optional<std::string>("{\"s\":1}"));
  EXPECT_EQ(a.burst_index, std::optional<int64_t>(3));
}

// Cloud assignments match photos by gallery id within the given engagement and return how many
// photos were rewritten.
TEST_F(Verdicts, CloudAssignmentsRewriteOnlyDifferingPhotosOfTheEngagement) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(m_.insert_photo(sample_photo(id)).has_value());
  ASSERT_TRUE(m_.insert_photo(sample_photo("other", "eng-2")).has_value());
  ASSERT_TRUE(m_.set_gallery_photo_id("a", "g-a").has_value());
  ASSERT_TRUE(m_.set_gallery_photo_id("b", "g-b").has_value());
  ASSERT_TRUE(m_.set_gallery_photo_id("other", "g-a").has_value());
  ASSERT_TRUE(m_.update_bucket_assignment("a", "s1", BucketConfidence::ManualOverride).has_value());
  ASSERT_TRUE(m_.update_bucket_assignment("b", "s2", BucketConfidence::High).has_value());
  // An empty verdict list still writes the burst indices.
  ASSERT_TRUE(m_.write_bucket_cull_results({}, {{"a", 7}, {"b", 8}}).has_value());

  // Both photos already match their student, even a's ManualOverride one, and g-x matches no
  // photo, so nothing is rewritten.
  EXPECT_EQ(*m_.adopt_cloud_student_assignments("eng-1", {{"g-a", "s1"}, {"g-b", "s2"}, {"g-x", "s9"}}), 0u);
  // a and b both differ, so the count is 2. A rewritten photo gets High confidence, or Unassigned
  // when its student is null, and its burst index is cleared. other shares g-a but belongs to
  // eng-2, so it stays unassigned.
  EXPECT_EQ(*m_.adopt_cloud_student_assignments("eng-1", {{"g-a", "s3"}, {"g-b", std::nullopt}}), 2u);
  const PhotoRow a = **m_.get_photo("a");
  EXPECT_EQ(a.bucket_student_id, std::optional<std::string>("s3"));
  EXPECT_EQ(a.bucket_confidence, std::optional(BucketConfidence::High));
  EXPECT_FALSE(a.burst_index.has_value());
  const PhotoRow b = **m_.get_photo("b");
  EXPECT_FALSE(b.bucket_student_id.has_value());
  EXPECT_EQ(b.bucket_confidence, std::optional(BucketConfidence::Unassigned));
  EXPECT_FALSE((*m_.get_photo("other"))->bucket_student_id.has_value());
}

}  // namespace
}  // namespace lumivar::cache::manifest
