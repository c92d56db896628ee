/*
 * Tests the strict JSON layer. parse_strict takes exactly one value, with whitespace allowed only
 * around it, and refuses duplicate keys with a line and column. The field readers word missing,
 * mistyped and out-of-range fields in one fixed form. reject_unknown_fields names the stray key
 * and the allowed ones, and to_valid_utf8 swaps invalid bytes for U+FFFD, as dump_compact also
 * does.
 */
#include "json/strict_json.h"

#include <gtest/gtest.h>

namespace lumivar::json {
namespace {

TEST(ParseStrict, AcceptsOneValueWithSurroundingWhitespace) {
  auto v = parse_strict("  {\"a\": [1, 2.5, \"x\", null, true], \"b\": {}}\n");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["a"][2], "x");
}

TEST(ParseStrict, RefusesDuplicateKeysAtAnyDepth) {
  auto top = parse_strict("{\"id\": 1, \"id\": 2}");
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().message, "duplicate field `id` at line 1 column 14");
  auto nested = parse_strict("{\"a\": {\"k\": 1,\n \"k\": 2}}");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "duplicate field `k` at line 2 column 4");
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict("[{\"k\": 1}, {\"k\": 2}]").has_value());
}

TEST(ParseStrict, RefusesTrailingAndMalformedText) {
  EXPECT_FALSE(parse_strict("{} x").has_value());
  EXPECT_FALSE(parse_strict("{\"a\": }").has_value());
  EXPECT_FALSE(parse_strict("").has_value());
  auto trailing = parse_strict("1 2");
  ASSERT_FALSE(trailing.has_value());
  // A second complete value after the first is reported as a syntax error rather than being
  // ignored.
  EXPECT_NE(trailing.error().message.find("syntax error"), std::string::npos) << trailing.error().message;
}

TEST(FieldReaders, WordMissingAndMistypedFieldsConsistently) {
  const Json o = *parse_strict(R"({"s": "x", "n": 5, "f": 1.5, "neg": -3, "b": true, "z": null})");
  EXPECT_EQ(*required_string(o, "s"), "x");
  EXPECT_EQ(required_string(o, "missing").error().message, "missing field `missing`");
  EXPECT_EQ(required_string(o, "n").error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(required_bool(o, "s").error().message, "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(required_i64(o, "f").error().message, "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(required_u64(o, "neg").error().message, "invalid value: integer `-3`, expected u64");
  // An integer field is accepted where a double is required.
  EXPECT_EQ(*required_double(o, "n"), 5.0);
  // Null and absent fields both read as an empty optional, while a field of the wrong type is an
  // error.
  EXPECT_FALSE(optional_string(o, "z")->has_value());
  EXPECT_FALSE(optional_string(o, "absent")->has_value());
  EXPECT_FALSE(optional_string(o, "n").has_value());
  // Input that is not an object fails before any key is looked up.
  EXPECT_EQ(required_string(Json::array(), "s").error().message, "invalid type: sequence, expected a map");
}

TEST(RejectUnknownFields, NamesTheKeyAndTheAllowedOnes) {
  const Json o = *parse_strict(R"({"a": 1, "c": 2})");
  EXPECT_EQ(reject_unknown_fields(o, {"a", "b"}).error().message,
            "unknown field `c`, expected one of `a`, `b`");
  EXPECT_TRUE(reject_unknown_fields(o, {"a", "b", "c"}).has_value());
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xC3\xA9"), "\xC3\xA9");
  // A lone lead byte with no continuation byte becomes a single replacement character.
  EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");  // surrogate
  OrderedJson out;
  out["path"] = std::string("/card/\xff.jpg");
  EXPECT_EQ(dump_compact(out), "{\"path\":\"/card/\xEF\xBF\xBD.jpg\"}");
}

}  // namespace
}  // namespace lumivar::json
