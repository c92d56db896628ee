/*
 * Tests home-folder redaction. home_path_pattern splits a profile path into components and a
 * style; match_home_path_at and match_path_components find one spelling of it at an offset;
 * redact_home_path_matches replaces each match with <HOME>. redact_home_paths wraps these for a
 * single profile. build_home_path_patterns_from adds environment aliases that resolve to the
 * profile. redact_log_message uses the process's own profile and returns a borrowed view when
 * nothing changes. Tables cover separators, encodings, prefixes and near-miss folder names, and a
 * randomised pass checks that redacting twice changes nothing.
 */
#include "error_redaction/error_redaction.h"

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/test_environment.h"

namespace lumivar::error_redaction {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// Runs each row against one profile and prints its input on failure, so a broken row can be found
// among the many in a table.
void expect_table(std::string_view profile, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(redact_home_paths(c.input, profile), c.expected) << "input: " << c.input;
  }
}

// For a Windows profile, matching ignores case and accepts many spellings of the drive and
// separators: URL, HTML and JSON escapes, multi-byte spellings, device prefixes, and /c, /mnt/c
// and /cygdrive/c mounts. Loopback shares are swallowed whole. Another server's name, a different
// drive letter and a double-percent-encoded drive stay in place before <HOME>.
TEST(RedactHomePaths, WindowsProfileSpellings) {
  // The folder name must end at a separator, a blank, the end of text, a trailing dot or a tilde
  // not followed by a digit. A digit, dash, dot with more name, or percent escape right after it
  // marks a different folder. After a blank, a following backslash path means a longer name and is
  // kept, while plain words or a forward-slash path end the match.
  expect_table(
      R"(C:\Users\owner)",
      {
          {R"(open C:\Users\owner\Pictures\a.jpg failed)", R"(open <HOME>\Pictures\a.jpg failed)"},
          {"c:/USERS/Owner/x", "<HOME>/x"},
          {R"({"path":"C:\\Users\\owner\\Pictures\\a.jpg"})",
           R"({"path":"<HOME>\\Pictures\\a.jpg"})"},
          {"file:///C:/Users/owner/a", "file:///<HOME>/a"},
          {"C%3A%5CUsers%5Cowner", "<HOME>"},
          {"C%253A%255CUsers%255Cowner", "C%253A<HOME>"},
          {R"(\\?\C:\Users\owner\x)", R"(<HOME>\x)"},
          {R"(\\.\C:\Users\owner\x)", R"(<HOME>\x)"},
          {R"(\\localhost\C$\Users\owner\x)", R"(<HOME>\x)"},
          {R"(\\127.0.0.1\c%24\Users\owner\x)", R"(<HOME>\x)"},
          {R"(\\?\UNC\localhost\C$\Users\owner\x)", R"(<HOME>\x)"},
          {R"(\\server\C$\Users\owner\x)", R"(\\server\<HOME>\x)"},
          {"/c/Users/owner/x", "<HOME>/x"},
          {"/mnt/c/Users/owner/x", "<HOME>/x"},
          {"/cygdrive/c/Users/owner/x", "<HOME>/x"},
          {R"(D:\Users\owner\x)", R"(D:<HOME>\x)"},
          {"C|/Users/owner/x", "<HOME>/x"},
          {"C:%2FUsers%2fowner&#47;x", "<HOME>&#47;x"},
          {"C:&#x5C;Users&#92;owner", "<HOME>"},
          {"C:\xEF\xBC\xBCUsers\xC2\xA5owner\xEF\xBC\x8Fx", "<HOME>\xEF\xBC\x8Fx"},
          {R"(C:\u005cUsers\u002fowner)", "<HOME>"},
          // Other folders that merely begin with the profile's name.
          {R"(C:\Users\owner2\x)", R"(C:\Users\owner2\x)"},
          {R"(C:\Users\owner-old)", R"(C:\Users\owner-old)"},
          {R"(C:\Users\owner.bak)", R"(C:\Users\owner.bak)"},
          {R"(C:\Users\owner~1)", R"(C:\Users\owner~1)"},
          {R"(C:\Users\owner%32)", R"(C:\Users\owner%32)"},
          {"C:\\Users\\owner\xCC\x81", "C:\\Users\\owner\xCC\x81"},
          {R"(saved to C:\Users\owner.)", "saved to <HOME>."},
          {R"(C:\Users\owner~x)", "<HOME>~x"},
          // A blank after the folder: a longer folder name, or the end of the path.
          {R"(C:\Users\owner two\x)", R"(C:\Users\owner two\x)"},
          {R"(C:\Users\owner is missing)", "<HOME> is missing"},
          {"C:/Users/owner two/x", "<HOME> two/x"},
          {R"("C:\\Users\\owner two\\x")", R"("C:\\Users\\owner two\\x")"},
          {R"(C:\Users\owner is\n)", R"(<HOME> is\n)"},
          // Several occurrences, and text without any.
          {R"(C:\Users\owner and c:\users\OWNER\y)", R"(<HOME> and <HOME>\y)"},
          {"", ""},
          {"nothing here", "nothing here"},
          {R"(<HOME>\Pictures)", R"(<HOME>\Pictures)"},
      });
}

TEST(RedactHomePaths, NonAsciiComponentSpellings) {
  expect_table("C:\\Users\\\xC3\xA9lan", {
                                             {"C:\\Users\\\xC3\x89LAN\\x", "<HOME>\\x"},
                                             {"C:%5CUsers%5C%C3%A9lan%5Cx", "<HOME>%5Cx"},
                                             {"C:%5CUsers%5C%E9lan", "<HOME>"},
                                             {R"(C:\\Users\\\u00e9lan\\x)", R"(<HOME>\\x)"},
                                             {R"(C:\Users\\u{e9}lan)", "<HOME>"},
                                             {R"(C:\Users\elan)", R"(C:\Users\elan)"},
                                         });
}

// A blank inside the last component may appear as %20, as + or escaped with a backslash, while an
// underscore in its place is a different folder. Double encoding again leaves the drive spelling
// before <HOME>.
TEST(RedactHomePaths, EscapedSpacesInComponent) {
  expect_table(R"(C:\Users\jo ann)", {
                                         {"C%3A%5CUsers%5Cjo%20ann%5Cx", "<HOME>%5Cx"},
                                         {"C%253A%255CUsers%255Cjo%2520ann", "C%253A<HOME>"},
                                         {"C:/Users/jo+ann/x", "<HOME>/x"},
                                         {R"(C:\Users\jo\ ann)", "<HOME>"},
                                         {R"(C:\\Users\\jo\\ ann)", "<HOME>"},
                                         {R"(C:\Users\jo_ann)", R"(C:\Users\jo_ann)"},
                                     });
}

TEST(RedactHomePaths, UnixProfileIsCaseSensitive) {
  expect_table("/home/owner", {
                                  {"open /home/owner/a.jpg", "open <HOME>/a.jpg"},
                                  {"/home/Owner/a.jpg", "/home/Owner/a.jpg"},
                                  {"%2Fhome%2Fowner%2Fa", "<HOME>%2Fa"},
                                  {"file:///home/owner/x", "file://<HOME>/x"},
                                  {"/home/owner2/x", "/home/owner2/x"},
                                  {"/home/owner~/x", "<HOME>~/x"},
                                  {"/home/owner", "<HOME>"},
                              });
}

// With no profile, an empty one, one made only of separators, or one holding a \xFF byte, no
// pattern is built and the text passes through.
TEST(RedactHomePaths, AbsentOrEmptyProfileLeavesTextUnchanged) {
  const std::string text = R"(C:\Users\owner\x /home/owner)";
  EXPECT_EQ(redact_home_paths(text, std::nullopt), text);
  EXPECT_EQ(redact_home_paths(text, ""), text);
  EXPECT_EQ(redact_home_paths(text, R"(\\/)"), text);
  EXPECT_EQ(redact_home_paths(text, "/home/\xFF"), text);
}

// <HOME> stands where each match was, and the expectations require that no new match forms around
// it on a second pass, for both profile styles.
TEST(RedactHomePaths, IsIdempotent) {
  for (const std::string_view profile : {R"(C:\Users\owner)", "/home/owner"}) {
    for (const std::string text : {R"(\\?\C:\Users\owner\x and /home/owner/y)",
                                   R"({"p":"C:\\Users\\owner\\a"} %2Fhome%2Fowner)"}) {
      const std::string once = redact_home_paths(text, profile);
      EXPECT_EQ(redact_home_paths(once, profile), once);
    }
  }
}

// Texts stitched from separator spellings, escapes, prefixes and broken sequences: redaction must
// stay in bounds and a second pass must change nothing.
TEST(RedactHomePaths, GeneratedSpellingsAreStableUnderSecondPass) {
  // Tokens combine separators, escapes, drive and share prefixes, profile components, broken
  // escapes and <HOME> itself, so random joins produce partial and overlapping spellings.
  const std::vector<std::string> tokens = {"C:",
                                           "c|",
                                           "C%3a",
                                           "C$",
                                           "%24",
                                           "\\",
                                           "/",
                                           "%5c",
                                           "%2F",
                                           "%255c",
                                           "%252f",
                                           "\\u005c",
                                           "\\u002f",
                                           "&#47;",
                                           "&#x5C;",
                                           "\xEF\xBC\x8F",
                                           "\xEF\xBC\xBC",
                                           "\xC2\xA5",
                                           "Users",
                                           "owner",
                                           "\xC3\xA9lan",
                                           "%C3%A9",
                                           "%E9",
                                           "\\u00e9",
                                           "\\u{e9}",
                                           " ",
                                           "+",
                                           "%2520",
                                           "~",
                                           "~1",
                                           ".",
                                           "x",
                                           "?",
                                           "localhost",
                                           "127.0.0.1",
                                           "UNC",
                                           "mnt",
                                           "cygdrive",
                                           "c",
                                           "home",
                                           "%",
                                           "%C3",
                                           "\xC3",
                                           "\xFF",
                                           "\\u{",
                                           "\xCC\x81",
                                           "<HOME>"};
  // Dereferenced directly, since each of these profiles yields a pattern.
  const std::vector<HomePathPattern> patterns = {*home_path_pattern(R"(C:\Users\owner)"),
                                                 *home_path_pattern("C:\\Users\\\xC3\xA9lan"),
                                                 *home_path_pattern("/home/owner")};
  // A fixed seed keeps every run on the same 20000 texts, so a failure can be reproduced from the
  // printed input.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Each text joins 0 to 15 tokens; zero gives an empty string.
    for (unsigned n = rng() % 16; n > 0; --n) text += tokens[rng() % tokens.size()];
    const std::string once = redact_home_path_matches(text, patterns);
    // ASSERT stops at the first unstable text instead of reporting every later one.
    ASSERT_EQ(redact_home_path_matches(once, patterns), once) << "input: " << text;
  }
}

// Windows style comes from a drive-letter first component with either separator. Repeated and
// trailing slashes collapse, a leading slash is recorded, and paths with no component give no
// pattern.
TEST(HomePathPattern, SplitsAndClassifies) {
  const auto win = home_path_pattern(R"(C:\Users\owner)");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->components, (std::vector<std::string>{"C:", "Users", "owner"}));
  EXPECT_TRUE(win->windows_style);
  EXPECT_FALSE(win->leading_slash);

  const auto drive_slash = home_path_pattern("c:/Users/owner");
  ASSERT_TRUE(drive_slash);
  EXPECT_TRUE(drive_slash->windows_style);

  const auto unix_home = home_path_pattern("//home//owner/");
  ASSERT_TRUE(unix_home);
  EXPECT_EQ(unix_home->components, (std::vector<std::string>{"home", "owner"}));
  EXPECT_FALSE(unix_home->windows_style);
  EXPECT_TRUE(unix_home->leading_slash);

  EXPECT_FALSE(home_path_pattern(""));
  EXPECT_FALSE(home_path_pattern("/"));
  EXPECT_FALSE(home_path_pattern(R"(\/\)"));
}

TEST(MatchHomePathAt, ReportsAdminShareAndStyle) {
  const auto pattern = *home_path_pattern(R"(C:\Users\owner)");
  const std::string text = R"(\\localhost\C$\Users\owner\x)";
  // Offset 12 is the C after \\localhost\, so the match starts at the drive. Its end stops before
  // the final \x, and the C$ share sets admin_share.
  const auto m = match_home_path_at(text, 12, pattern);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end, text.size() - 2);
  EXPECT_TRUE(m->admin_share);
  EXPECT_TRUE(m->windows_style);
  // A run is matched only from its first separator.
  EXPECT_FALSE(match_home_path_at("//c/Users/owner", 1, pattern));
  EXPECT_TRUE(match_home_path_at("//c/Users/owner", 0, pattern));
}

TEST(MatchPathComponents, RetriesEscapeAfterBackslashRun) {
  const auto pattern = *home_path_pattern("C:\\Users\\\xC3\xA9lan");
  const std::string text = R"(\\Users\\\u00e9lan)";
  // The whole text, with doubled backslashes and an escaped last component, is consumed, so the
  // end equals its size.
  const auto end = match_path_components(text, 0, pattern, true);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, text.size());
}

TEST(RedactHomePathMatches, LongestMatchWins) {
  const std::vector<HomePathPattern> patterns = {*home_path_pattern("/home/owner"),
                                                 *home_path_pattern("/home/owner/data")};
  // Where both patterns match, the longer one wins, so /data is replaced too rather than left
  // after <HOME>. The shorter one still covers the second path.
  EXPECT_EQ(redact_home_path_matches("x /home/owner/data/y /home/owner/z", patterns),
            "x <HOME>/y <HOME>/z");
  // With an empty pattern list the text is returned unchanged.
  EXPECT_EQ(redact_home_path_matches("/home/owner", {}), "/home/owner");
}

// Identity helper that lets the environment table be written as a braced list.
std::map<std::string, std::string> env_of(std::map<std::string, std::string> values) {
  return values;
}

TEST(BuildHomePathPatterns, TakesEnvironmentAliasesThatResolveToTheProfile) {
  // C:\Users\OWNER~1 is the short name of C:\Users\owner; C:\Users\other is another folder.
  const std::map<std::string, std::string> env = env_of({
      {"TEMP", R"(C:\Users\OWNER~1\AppData\Local\Temp)"},
      {"TMP", R"(C:\Users\owner~1\AppData\Local\Temp)"},  // same alias, other case
      {"USERPROFILE", R"(C:\Users\owner)"},               // the profile itself
      {"LOCALAPPDATA", R"(C:\Users\other\AppData\Local)"},
      {"APPDATA", R"(D:\Roaming)"},
  });
  // Lookup table for the resolver: the profile resolves to its extended-length form, and only
  // paths listed here resolve at all.
  const std::map<std::string, std::string> disk = {
      {R"(C:\Users\owner)", R"(\\?\C:\Users\owner)"},
      {R"(C:\Users\OWNER~1)", R"(C:\Users\owner)"},
      {R"(C:\Users\other)", R"(C:\Users\other)"},
  };
  // The first callback reads an environment variable and the second resolves a path; both report
  // absence as nullopt.
  AliasSources sources{[&](std::string_view name) -> std::optional<std::string> {
                         const auto it = env.find(std::string(name));
                         return it == env.end() ? std::nullopt : std::optional(it->second);
                       },
                       [&](const std::string& path) -> std::optional<std::string> {
                         const auto it = disk.find(path);
                         return it == disk.end() ? std::nullopt : std::optional(it->second);
                       }};
  const auto patterns = build_home_path_patterns_from(R"(C:\Users\owner)", sources);
  // Only the profile and the OWNER~1 spelling remain. TMP differs from TEMP only in case,
  // USERPROFILE is the profile itself, the other user's folder resolves elsewhere, and D:\Roaming
  // does not resolve. The alias keeps TEMP's spelling, cut to the profile's three components.
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[1].components, (std::vector<std::string>{"C:", "Users", "OWNER~1"}));
  EXPECT_EQ(redact_home_path_matches(R"(C:\Users\OWNER~1\AppData and C:\Users\owner\x)", patterns),
            R"(<HOME>\AppData and <HOME>\x)");

  // No profile means no patterns, whatever the environment holds.
  EXPECT_TRUE(build_home_path_patterns_from(std::nullopt, sources).empty());
  EXPECT_TRUE(build_home_path_patterns_from("", sources).empty());
}

TEST(BuildHomePathPatterns, AddsCanonicalFormOfSymlinkedHome) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "real/owner");
  std::filesystem::create_directory_symlink(dir / "real/owner", dir / "link");
  const std::string link = (dir / "link").string();
  const std::string real = std::filesystem::canonical(dir / "real/owner").string();

  // No environment variables here; paths resolve through std::filesystem::canonical, which follows
  // the symlink, and any error gives nullopt.
  AliasSources sources{[](std::string_view) { return std::optional<std::string>(); },
                       [](const std::string& path) -> std::optional<std::string> {
                         std::error_code ec;
                         auto p = std::filesystem::canonical(path, ec);
                         if (ec) return std::nullopt;
                         return p.string();
                       }};
  const auto patterns = build_home_path_patterns_from(link, sources);
  const std::string text = link + "/a and " + real + "/b";
  // Both the symlink spelling and its canonical target are replaced.
  EXPECT_EQ(redact_home_path_matches(text, patterns), "<HOME>/a and <HOME>/b");
}

TEST(RedactLogMessage, UsesProcessHomeAndBorrowsWhenUnchanged) {
  const std::string home = testing::test_home().string();
  // The test environment sets the process home, so the global lookup must agree with it.
  ASSERT_EQ(current_profile_folder(), home);

  const std::string plain = "nothing to hide";
  const RedactedText unchanged = redact_log_message(plain);
  // When nothing changes, the result points into the caller's buffer instead of copying, so the
  // input must outlive it.
  EXPECT_TRUE(unchanged.is_borrowed());
  EXPECT_EQ(unchanged.view().data(), plain.data());

  const std::string secret = "open " + home + "/Pictures/a.jpg failed";
  const RedactedText changed = redact_log_message(secret);
  // A changed text is owned by the result.
  EXPECT_FALSE(changed.is_borrowed());
  EXPECT_EQ(changed.view(), "open <HOME>/Pictures/a.jpg failed");
  EXPECT_EQ(redact_to_string(secret), "open <HOME>/Pictures/a.jpg failed");
  // The command-error family with the profile looked up at the call.
  EXPECT_EQ(redact_home_paths(secret, current_profile_folder()),
            "open <HOME>/Pictures/a.jpg failed");
  EXPECT_TRUE(redact_log_message("").is_borrowed());
}

TEST(RedactCalendarIds, ReplacesIdSegment) {
  // The segment after each /calendars/ becomes <calendar-id>. A query right after that segment is
  // dropped with it, a trailing /calendars/ gets the placeholder appended, and the match is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"/calendar/v3/calendars/abc/events?x=1", "/calendar/v3/calendars/<calendar-id>/events?x=1"},
      {"GET /calendars/abc?x=1", "GET /calendars/<calendar-id>"},
      {"ends with /calendars/", "ends with /calendars/<calendar-id>"},
      {"a/calendars/x/b/calendars/y/c", "a/calendars/<calendar-id>/b/calendars/<calendar-id>/c"},
      {"/Calendars/abc", "/Calendars/abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_calendar_ids_in_url(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace lumivar::error_redaction
