/*
 * Checks the session-window response decoder and the engagement URL builder. A window decodes
 * either from an object by field name, with unknown keys ignored, or from a positional array of
 * seven or eight values. Any bad window fails the whole body, with a message whose prefix is
 * compared. A URL is built from a whitespace-trimmed base only for a non-empty id of at most 128
 * characters, and the ids tried with a dot, slash, space or non-ASCII letter are refused.
 */
#include <gtest/gtest.h>

#include "imaging/ingest/session_windows.h"

namespace lumivar::imaging::ingest {
namespace {

TEST(SessionWindowsDecode, ReadsObjectsAndArraysOfValues) {
  // Nulls and absent keys both decode as nullopt for the optional fields, and the top-level extra
  // key is skipped.
  auto decoded = decode_mobile_session_windows_response(R"({
    "extra": {"anything": [1, 2]},
    "data": [
      {"studentId": "s1", "windowStart": "2025-05-01T10:00:00Z", "windowEnd": "2025-05-01T09:00:00Z",
       "cameraOffsetSeconds": 30, "cameraSerial": null, "windowStartedAt": "x", "unknown": true},
      {"studentId": "s1", "windowStart": "a", "windowEnd": "b", "cameraOffsetSeconds": -12.5,
       "cameraSerial": "SN1", "cameraOffsetId": "off-1", "windowEndedAt": null},
      ["s2", "c", "d", null, null, null, 0],
      ["s3", "e", "f", "g", "h", "SN3", 1.5, "off-3"]
    ]})");
  // error() is streamed only on failure, to show the decoder's message.
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto& d = decoded->data;
  ASSERT_EQ(d.size(), 4u);
  // The integer 30 becomes 30.0, and a windowEnd earlier than windowStart is kept as given: the
  // decoder checks types, not times.
  EXPECT_EQ(d[0], (MobileSessionWindow{"s1", "2025-05-01T10:00:00Z", "2025-05-01T09:00:00Z", "x",
                                       std::nullopt, std::nullopt, 30.0, std::nullopt}));
  EXPECT_EQ(d[1], (MobileSessionWindow{"s1", "a", "b", std::nullopt, std::nullopt, "SN1", -12.5,
                                       "off-1"}));
  // A seven-value array leaves out the trailing cameraOffsetId. Positions follow the struct's
  // field order, as the eight-value row below shows.
  EXPECT_EQ(d[2], (MobileSessionWindow{"s2", "c", "d", std::nullopt, std::nullopt, std::nullopt,
                                       0.0, std::nullopt}));
  EXPECT_EQ(d[3], (MobileSessionWindow{"s3", "e", "f", "g", "h", "SN3", 1.5, "off-3"}));

  // The response itself may be an array: [[]] is one positional element, an empty data list.
  auto as_array = decode_mobile_session_windows_response(R"([[]])");
  ASSERT_TRUE(as_array.has_value()) << as_array.error();
  EXPECT_TRUE(as_array->data.empty());
  auto empty = decode_mobile_session_windows_response(R"({"data": []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->data.empty());
}

TEST(SessionWindowsDecode, RefusesBadBodiesWithTheReadersMessage) {
  // A window's three required string fields, spliced into fmt templates whose literal braces are
  // doubled.
  constexpr const char* kWindow = R"("studentId": "s", "windowStart": "a", "windowEnd": "b")";
  struct Case {
    std::string body;
    std::string want_prefix;
  };
  // Only prefixes are compared. An empty prefix, used for trailing text and an empty body, only
  // requires that decoding fails.
  const std::vector<Case> cases = {
      {"{}", "missing field `data`"},
      {R"({"data": null})", "invalid type: null, expected a sequence"},
      {R"({"data": {}})", "invalid type: map, expected a sequence"},
      {R"({"data": [], "data": []})", "duplicate field `data`"},
      {fmt::format(R"({{"data": [{{{}, "studentId": "t", "cameraOffsetSeconds": 1}}]}})", kWindow),
       "duplicate field `studentId`"},
      {fmt::format(R"({{"data": [{{{}}}]}})", kWindow), "missing field `cameraOffsetSeconds`"},
      {R"({"data": [{"windowStart": "a", "windowEnd": "b", "cameraOffsetSeconds": 1}]})",
       "missing field `studentId`"},
      {fmt::format(R"({{"data": [{{{}, "cameraOffsetSeconds": "30"}}]}})", kWindow),
       "invalid type: string \"30\", expected f64"},
      {R"({"data": [{"studentId": 5, "windowStart": "a", "windowEnd": "b", "cameraOffsetSeconds": 1}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"data": [{"studentId": null, "windowStart": "a", "windowEnd": "b", "cameraOffsetSeconds": 1}]})",
       "invalid type: null, expected a string"},
      {fmt::format(R"({{"data": [{{{}, "cameraOffsetSeconds": 1, "windowStartedAt": 7}}]}})",
                   kWindow),
       "invalid type: integer `7`, expected a string"},
      {R"({"data": [true]})", "invalid type: boolean `true`, expected struct MobileSessionWindow"},
      {R"({"data": [["s", "a", "b", null, null, null]]})",
       "invalid length 6, expected struct MobileSessionWindow with 8 elements"},
      {R"([])", "invalid length 0, expected struct MobileSessionWindowsResponse with 1 element"},
      {R"("data")", "invalid type: string \"data\", expected struct MobileSessionWindowsResponse"},
      {R"({"data": []} x)", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_mobile_session_windows_response(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().starts_with(c.want_prefix)) << decoded.error();
  }
  // One bad window fails the whole list.
  auto mixed = decode_mobile_session_windows_response(
      fmt::format(R"({{"data": [{{{}, "cameraOffsetSeconds": 1}}, {{{}}}]}})", kWindow, kWindow));
  EXPECT_FALSE(mixed.has_value());
}

TEST(SessionWindowsUrl, BuildsFromTheTrimmedBaseAndAValidId) {
  const std::string id128(128, 'a');
  struct Case {
    std::string base;
    std::string id;
    std::optional<std::string> want;
  };
  // Both ASCII and Unicode whitespace around the base is trimmed, and a blank base gives no URL. A
  // base ending in two slashes keeps both. An id of exactly 128 characters passes while 129 fails.
  const std::vector<Case> cases = {
      {"https://api.example", "eng-1_A",
       "https://api.example/api/photographer/engagements/eng-1_A/mobile-session-windows"},
      {" \thttps://api.example/ \n", "e",
       "https://api.example/api/photographer/engagements/e/mobile-session-windows"},
      {"\u00a0https://api.example\u3000", "e",
       "https://api.example/api/photographer/engagements/e/mobile-session-windows"},
      {"https://api.example//", "e",
       "https://api.example//api/photographer/engagements/e/mobile-session-windows"},
      {"   ", "e", std::nullopt},
      {"", "e", std::nullopt},
      {"https://api.example", id128,
       "https://api.example/api/photographer/engagements/" + id128 + "/mobile-session-windows"},
      {"https://api.example", id128 + "a", std::nullopt},
      {"https://api.example", "", std::nullopt},
      {"https://api.example", "a.b", std::nullopt},
      {"https://api.example", "a/b", std::nullopt},
      {"https://api.example", "a b", std::nullopt},
      {"https://api.example", "\u00e9l\u00e8ve", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.id);
    // The builder returns nullopt where no URL may be made, so the whole optional is compared.
    EXPECT_EQ(mobile_session_windows_url_for_base(c.base, c.id), c.want);
  }
}

}  // namespace
}  // namespace lumivar::imaging::ingest
