/*
 * Exercises the pure helpers of the OAuth sign-in flow with fixed inputs: percent encoding and
 * decoding, base64url, PKCE verifier and challenge, the authorization URL, id_token claims,
 * token-response parsing and scope splitting. Each test calls one free function and compares exact
 * strings, or only whether a value came back. A change to an encoding rule, to the parameter order
 * or to an error's wording therefore fails an equality check here.
 */
#include "integrations/google_calendar/oauth.h"

#include <gtest/gtest.h>

#include "google_fakes.h"
#include "integrations/google_calendar/base64url.h"
#include "integrations/google_calendar/percent_encoding.h"
#include "integrations/google_calendar/pkce.h"

namespace lumivar::integrations::google_calendar {
namespace {

TEST(PercentEncoding, EncodesEveryByteOutsideTheUnreservedSet) {
  // Only letters, digits and the four marks - . _ ~ pass through unchanged. The space becomes %20
  // rather than +, and the slash is escaped as well.
  EXPECT_EQ(percent_encode("a b/c~d-e.f_g"), "a%20b%2Fc~d-e.f_g");
  // Non-ASCII text is escaped byte by byte from its UTF-8 form with uppercase hex digits, so one
  // character can yield several escapes.
  EXPECT_EQ(percent_encode("é:+"), "%C3%A9%3A%2B");
  // Colons and plus signs in a timestamp are escaped, since a bare + would come back as a space
  // from the decoder below.
  EXPECT_EQ(percent_encode("2024-05-01T00:00:00+02:00"), "2024-05-01T00%3A00%3A00%2B02%3A00");
}

TEST(PercentEncoding, DecodesQueryComponentsLeniently) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Decoding turns + into a space and takes hex digits in either case. A percent sign without two
  // hex digits after it is copied as is instead of failing. A lone invalid UTF-8 byte becomes
  // U+FFFD.
  const Case cases[] = {
      {"a+b%2Fc", "a b/c"},
      {"%zz", "%zz"},  // not two hex digits: kept
      {"x%4", "x%4"},  // one digit at the end: kept
      {"%", "%"},
      {"%4a%4A", "JJ"},         // either case
      {"%e9", "\xEF\xBF\xBD"},  // a lone byte that is not UTF-8 becomes U+FFFD
      {"%C3%A9", "é"},
  };
  // The input is streamed after a failure so the report names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.want) << c.in;
}

// RFC 7636, appendix B.
TEST(Pkce, MatchesTheRfc7636AppendixVector) {
  // Fixed octets make the verifier deterministic: 32 bytes are 256 bits, and 256 / 6 rounds up to
  // 43 base64url characters with no padding.
  const unsigned char octets[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(octets), sizeof(octets)));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The challenge is derived from the verifier's encoded text, not from the raw octets, which is
  // why the encoded string is passed here.
  EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshValuesAre43Base64UrlCharactersAndDiffer) {
  const auto pair = generate_pkce_pair();
  const auto state = generate_oauth_state();
  const auto other = generate_oauth_state();
  // All three generators can fail, so the results are checked before they are dereferenced below.
  ASSERT_TRUE(pair && state && other);
  // Each value must be exactly 43 characters from the URL-safe alphabet with no padding, so it can
  // go into a URL without escaping.
  for (const std::string& value : {pair->verifier, pair->challenge, *state}) {
    EXPECT_EQ(value.size(), 43u) << value;
    EXPECT_EQ(
        value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << value;
  }
  EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
  // Two successive states must differ, which shows that each call draws new random bytes.
  EXPECT_NE(*state, *other);
}

TEST(Base64Url, RefusesPaddingForeignCharactersAndImpossibleLengths) {
  // Input is expected unpadded: three characters decode to two bytes.
  EXPECT_EQ(base64url_decode("aGk"), "hi");
  EXPECT_EQ(base64url_decode(""), "");
  // A trailing = is refused rather than skipped, and so are the standard alphabet's + and /.
  EXPECT_FALSE(base64url_decode("aGk=").has_value());
  EXPECT_FALSE(base64url_decode("a+b/").has_value());
  // Five characters leave one character after a group of four, and six bits cannot hold a whole
  // byte, so this length is refused.
  EXPECT_FALSE(base64url_decode("abcde").has_value());
}

TEST(AuthorizationUrl, ParametersComeInTheirFixedOrder) {
  const std::string redirect = "http://127.0.0.1:5123";
  // Every value is percent-encoded (the client id's space becomes %20) and the parameters follow
  // one fixed sequence, so the whole URL can be compared as one string.
  const std::string read = build_authorization_url("https://auth.example", "id 1", redirect, "CHAL",
                                                   "STATE", GoogleCalendarAccess::Read, "1234");
  // Read access asks for the identity scopes plus read-only calendar, always with offline access
  // and a prompt for account choice and consent. The login hint comes last.
  EXPECT_EQ(read,
            "https://auth.example/o/oauth2/v2/auth?client_id=id%201"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123&response_type=code"
            "&scope=openid%20email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.readonly"
            "&access_type=offline&prompt=select_account%20consent&code_challenge=CHAL"
            "&code_challenge_method=S256&state=STATE&login_hint=1234");

  // Mirror access adds the event and app-created calendar scopes, and puts include_granted_scopes
  // after the state but still before the hint.
  const std::string mirror = build_authorization_url("https://auth.example", "id", redirect, "CHAL",
                                                     "STATE", GoogleCalendarAccess::Mirror, "1234");
  EXPECT_NE(mirror.find("&scope=openid%20email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2F"
                        "calendar.readonly%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2F"
                        "calendar.events%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2F"
                        "calendar.app.created&"),
            std::string::npos)
      << mirror;
  EXPECT_TRUE(mirror.ends_with("&state=STATE&include_granted_scopes=true&login_hint=1234"))
      << mirror;

  // Without a hint, login_hint is left out entirely rather than sent empty.
  const std::string no_hint = build_authorization_url(
      "https://auth.example", "id", redirect, "C", "S", GoogleCalendarAccess::Read, std::nullopt);
  EXPECT_TRUE(no_hint.ends_with("&code_challenge_method=S256&state=S")) << no_hint;
}

TEST(IdTokenClaims, ReadsSubAndEmailFromThePayloadOnly) {
  // The payload is built unpadded. The header and signature parts are never decoded, so any text
  // serves there.
  const std::string payload = base64url_encode(R"({"sub":"1","email":"x"})");
  struct Case {
    std::string token;
    std::string want;  // "sub|email", or the error text
  };
  // A padded payload and a missing signature part are both accepted, while a token with no dot
  // fails. A payload that is not an object, or has a non-string sub, reports sub as missing.
  const Case cases[] = {
      {"h." + payload + ".s", "1|x"},
      {"h." + payload + "==.s", "1|x"},
      {"h." + payload, "1|x"},
      {"no-dot-at-all", "malformed id_token"},
      {"h.a+b.s", "id_token decode failed: invalid base64url character at offset 1"},
      {"h." + base64url_encode("not json") + ".s", "id_token parse failed: "},
      {"h." + base64url_encode(R"({"sub":1,"email":"x"})") + ".s", "id_token missing sub claim"},
      {"h." + base64url_encode(R"({"sub":"1"})") + ".s", "id_token missing email claim"},
      {"h." + base64url_encode(R"(["sub"])") + ".s", "id_token missing sub claim"},
  };
  for (const auto& c : cases) {
    const auto claims = decode_id_token_claims(c.token);
    if (claims) {
      EXPECT_EQ(claims->sub + "|" + claims->email, c.want) << c.token;
    } else {
      EXPECT_EQ(claims.error().kind, GoogleCalendarErrorKind::Message);
      // Messages are compared by prefix only, because the parse error appends the parser's own
      // detail after the colon.
      EXPECT_TRUE(claims.error().message().starts_with(c.want)) << claims.error().message();
    }
  }
}

TEST(TokenResponse, ReadsMembersByNameAndRefusesBadLifetimes) {
  // Members are found by name whatever their order, and a JSON null refresh_token counts as
  // absent.
  const auto full = parse_token_response(
      R"({"token_type":"Bearer","expires_in":3599,"access_token":"a","refresh_token":null,"scope":"s","id_token":"i"})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->expires_in, 3599u);
  EXPECT_FALSE(full->refresh_token.has_value());
  EXPECT_EQ(full->scope, "s");

  // Each must be refused: a negative or fractional expires_in, a missing access_token or
  // expires_in, a top-level array, a non-string scope, and a member given twice.
  for (const char* bad :
       {R"({"access_token":"a","expires_in":-1})", R"({"access_token":"a","expires_in":1.5})",
        R"({"access_token":"a"})", R"({"expires_in":1})", R"([])",
        R"({"access_token":"a","expires_in":1,"scope":5})",
        R"({"access_token":"a","access_token":"b","expires_in":1})"}) {
    EXPECT_FALSE(parse_token_response(bad).has_value()) << bad;
  }
}

TEST(Scopes, SplitAtAnyRunOfWhitespace) {
  // Leading, trailing and repeated spaces, tabs, CR and LF all separate scopes without producing
  // empty entries, and an empty string gives no scopes.
  EXPECT_EQ(split_scopes(" a  b\n\tc\r\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_scopes("").empty());
}

}  // namespace
}  // namespace lumivar::integrations::google_calendar
