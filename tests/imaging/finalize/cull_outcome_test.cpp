// The JSON form of CullOutcome and the cull event payloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imaging/finalize/cull_outcome.h"
#include "json/strict_json.h"

namespace lumivar::imaging::finalize {
namespace {

using ::testing::HasSubstr;

// Each case pins the exact compact text, with "kind" first, and reads it back to an equal outcome.
// The quote in "s\"2" must be escaped, and an empty list is still written as [].
TEST(CullOutcome, WritesEachKindAsCompactTaggedJson) {
  const std::vector<std::pair<CullOutcome, std::string>> cases = {
      {CullOutcome::succeeded({"s1", "s\"2"}), R"({"kind":"succeeded","lowCoverageBucketStudentIds":["s1","s\"2"]})"},
      {CullOutcome::succeeded({}), R"({"kind":"succeeded","lowCoverageBucketStudentIds":[]})"},
      {CullOutcome::skipped_model_missing("face.onnx"), R"({"kind":"skipped_model_missing","reason":"face.onnx"})"},
      {CullOutcome::cancelled(), R"({"kind":"cancelled"})"},
      {CullOutcome::runtime_missing(), R"({"kind":"runtime_missing"})"},
      {CullOutcome::failed("manifest unavailable: x"), R"({"kind":"failed","reason":"manifest unavailable: x"})"},
  };
  for (const auto& [outcome, text] : cases) {
    EXPECT_EQ(outcome.serialize(), text);
    auto back = CullOutcome::deserialize(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, outcome) << text;
  }
  // A byte that is not valid UTF-8 is written as the UTF-8 replacement character, so this outcome
  // would not read back equal and is kept out of the loop.
  EXPECT_EQ(CullOutcome::failed("bad \xff byte").serialize(), "{\"kind\":\"failed\",\"reason\":\"bad \xef\xbf\xbd byte\"}");
}

// Reading takes surrounding whitespace, any key order and keys it does not use. A succeeded object
// without its list reads as an empty list.
TEST(CullOutcome, ReadsLenientlyWhereTheFormAllows) {
  struct Case {
    std::string text;
    CullOutcome expected;
  };
  const std::vector<Case> cases = {
      {R"( {"lowCoverageBucketStudentIds":["a"],"kind":"succeeded"} )", CullOutcome::succeeded({"a"})},
      {R"({"kind":"succeeded"})", CullOutcome::succeeded({})},
      {R"({"kind":"cancelled","reason":"ignored"})", CullOutcome::cancelled()},
      {R"({"reason":"r","extra":1,"kind":"failed"})", CullOutcome::failed("r")},
  };
  for (const Case& c : cases) {
    auto read = CullOutcome::deserialize(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Variant names are case-sensitive and repeated keys are refused. The last case, text after a
// valid object, only checks that reading fails, since an empty fragment matches any message.
TEST(CullOutcome, RefusesOtherShapesWithTheReadersMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "missing field `kind`"},
      {R"({"kind":"failed"})", "missing field `reason`"},
      {R"({"kind":"skipped_model_missing","reason":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"Failed","reason":"r"})",
       "unknown variant `Failed`, expected one of `succeeded`, `skipped_model_missing`, `cancelled`, "
       "`runtime_missing`, `failed`"},
      {R"({"kind":"cancelled","kind":"failed"})", "duplicate field `kind`"},
      {R"({"kind":"succeeded","lowCoverageBucketStudentIds":null})", "invalid type: null"},
      {R"({"kind":"succeeded","lowCoverageBucketStudentIds":[1]})", "invalid type: integer `1`"},
      {R"("cancelled")", "expected internally tagged enum CullOutcome"},
      {R"(null)", "expected internally tagged enum CullOutcome"},
      {R"({"kind":"cancelled"} x)", ""},
  };
  for (const auto& [text, message] : cases) {
    auto read = CullOutcome::deserialize(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_THAT(read.error(), HasSubstr(message)) << text;
  }
}

// Members come out in declaration order. An unset student id is left out rather than written as
// null, and once set it follows reshootBuckets.
TEST(CullEvents, PayloadsKeepTheirMemberOrderAndLeaveOutAnAbsentStudent) {
  CullProgressEvent progress{"eng-1", 2, 5, "writing", 10, 4, 1, 1, std::nullopt};
  EXPECT_EQ(json::dump_compact(progress.to_json()),
            R"({"engagementId":"eng-1","completedBuckets":2,"totalBuckets":5,"currentPhase":"writing","kept":10,)"
            R"("rejected":4,"review":1,"reshootBuckets":1})");
  progress.low_coverage_student_id = "s7";
  EXPECT_THAT(json::dump_compact(progress.to_json()), ::testing::EndsWith(R"("reshootBuckets":1,"lowCoverageStudentId":"s7"})"));
  // The finished payload nests the outcome's own JSON under "outcome".
  EXPECT_EQ(json::dump_compact(CullCancelledEvent{"eng-1", 3}.to_json()), R"({"engagementId":"eng-1","completedBuckets":3})");
  EXPECT_EQ(json::dump_compact(CullFinishedEvent{"eng-1", CullOutcome::runtime_missing()}.to_json()),
            R"({"engagementId":"eng-1","outcome":{"kind":"runtime_missing"}})");
}

}  // namespace
}  // namespace lumivar::imaging::finalize
