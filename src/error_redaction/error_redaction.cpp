/*
 * Finds the current user's home folder in free text and replaces each occurrence with HOME_MARKER;
 * it also replaces calendar ids in URLs with CALENDAR_ID_MARKER. The home patterns are built once
 * per process from the profile folder (HOME, or else the password database) plus same-folder
 * aliases from environment variables and the realpath spelling; each pattern is a list of folder
 * components. scan tries every pattern at each character position through match_home_path_at and
 * keeps the longest match. Matching accepts percent, JSON and HTML escapes and many separator
 * spellings, and for Windows-style paths also case differences and drive or share forms. For a
 * Windows match, a verbatim, device or localhost admin-share prefix already copied to the output
 * is removed too.
 */
#include "error_redaction/error_redaction.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits.h>
#include <locale.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#include <wctype.h>

namespace lumivar::error_redaction {
namespace {

// ---------------------------------------------------------------------------------------------
// Characters

constexpr char32_t INVALID_CP = 0xFFFFFFFF;  // a byte that starts no valid UTF-8 sequence

// The defaults stand for "invalid, consume one byte", so a bare return {} both signals failure and
// lets a caller move past the bad byte.
struct Decoded {
  char32_t cp = INVALID_CP;
  std::size_t len = 1;
};

// Decodes one UTF-8 character at `pos` (which must be inside `s`); an invalid sequence yields
// INVALID_CP with length 1.
Decoded decode_utf8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The ranges of the first byte reject C0, C1 and F5 and above outright; min rejects overlong
  // forms. For example, C3 A9 gives cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least
  // 0x80, so length 2. E0 80 80 decodes to 0, below 0x800, and is rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text is invalid.
  if (pos + n > s.size()) return {};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

// Profile paths and environment values that fail this check are not used for patterns at all.
bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_utf8(s, pos);
    if (d.cp == INVALID_CP) return false;
    pos += d.len;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "%XX" triple at `pos`, or -1.
int percent_byte_at(std::string_view s, std::size_t pos) {
  // For example, "%2F" gives 2*16+15 = 47. Hex digits may be in either case, and fewer than three
  // characters left gives -1.
  if (pos + 3 > s.size() || s[pos] != '%') return -1;
  const int hi = hex_value(s[pos + 1]);
  const int lo = hex_value(s[pos + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// Decodes the text character at `pos`: a run of "%XX" triples that spells exactly one UTF-8
// character counts as that character; otherwise a "%" stands for itself.
Decoded decode_char(std::string_view s, std::size_t pos) {
  // For example, "%C3%A9" gives 0xE9 with length 6 and "%41" gives 'A' with length 3. "%C3x" gives
  // '%' with length 1, so the percent sign then has to match on its own.
  const int b0 = percent_byte_at(s, pos);
  if (b0 < 0) return decode_utf8(s, pos);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 3};
  std::size_t n = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    n = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    n = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    n = 4;
  else
    return {U'%', 1};
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const int b = percent_byte_at(s, pos + 3 * i);
    if (b < 0) return {U'%', 1};
    bytes.push_back(static_cast<char>(b));
  }
  const Decoded d = decode_utf8(bytes, 0);
  if (d.cp == INVALID_CP || d.len != n) return {U'%', 1};
  return {d.cp, 3 * n};
}

// The locale is created once and kept for the process. When C.UTF-8 is unavailable it is null, and
// the callers fall back to ASCII rules: no non-ASCII character counts as alphanumeric and
// lower-casing is ASCII only.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_ascii(char32_t c) { return c < 0x80; }

char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// An invalid byte never continues a name, so it always lets a folder name end.
bool is_alnum(char32_t c) {
  if (c == INVALID_CP) return false;
  if (is_ascii(c)) return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z');
  const locale_t loc = unicode_locale();
  return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// These ranges count as name characters, so a letter followed by a character in U+0300..U+036F
// still continues the name.
bool is_combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

// A character that continues a folder name.
bool is_name_char(char32_t c) {
  return is_alnum(c) || c == '-' || c == '_' || is_combining_mark(c);
}

char32_t unicode_lower(char32_t c) {
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(0)) return ascii_lower(c);
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

// Character equality of a component: exact for Unix-style patterns; for Windows-style ones ASCII
// pairs compare case-insensitively and other pairs by their lower-case forms.
bool chars_equal(char32_t text_c, char32_t comp_c, bool windows_style) {
  // INVALID_CP in the text matches only an identical code point; under Windows rules it is never
  // compared by case.
  if (text_c == comp_c) return true;
  if (!windows_style || text_c == INVALID_CP) return false;
  if (is_ascii(text_c) && is_ascii(comp_c)) return ascii_lower(text_c) == ascii_lower(comp_c);
  // U+0130 lower-cases to two characters, so it equals only itself.
  if (text_c == 0x130 || comp_c == 0x130) return false;
  return unicode_lower(text_c) == unicode_lower(comp_c);
}

bool ieq_ascii(char a, char b) {
  return ascii_lower(static_cast<unsigned char>(a)) == ascii_lower(static_cast<unsigned char>(b));
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), ieq_ascii);
}

bool starts_with_ci(std::string_view s, std::size_t pos, std::string_view prefix) {
  // An offset past the end gives false rather than failing. The comparison folds ASCII case only,
  // so "%2F" matches the table's "%2f".
  return pos <= s.size() && s.size() - pos >= prefix.size() &&
         ieq(s.substr(pos, prefix.size()), prefix);
}

// ---------------------------------------------------------------------------------------------
// Separators

constexpr std::array<std::string_view, 7> FORWARD_SPELLINGS = {
    "/", "%2f", "%252f", "\\u002f", "&#47;", "&#x2f;", "\xEF\xBC\x8F"};
// Both tables list the plain separator, its percent and double-percent encodings, JSON and
// HTML-entity escapes, and raw multi-byte spellings. The tables are kept in lower case, since
// every lookup folds ASCII case.
constexpr std::array<std::string_view, 8> BACKSLASH_SPELLINGS = {
    "\\u005c", "\\", "%5c", "%255c", "&#92;", "&#x5c;", "\xEF\xBC\xBC", "\xC2\xA5"};

// Length of the longest separator spelling at `pos` (of either table), 0 when none.
std::size_t separator_at(std::string_view s, std::size_t pos) {
  std::size_t best = 0;
  for (const auto sp : FORWARD_SPELLINGS)
    if (sp.size() > best && starts_with_ci(s, pos, sp)) best = sp.size();
  for (const auto sp : BACKSLASH_SPELLINGS)
    if (sp.size() > best && starts_with_ci(s, pos, sp)) best = sp.size();
  return best;
}

// Only forward spellings count here; these are used for the leading slash of a Unix pattern.
std::size_t forward_separator_at(std::string_view s, std::size_t pos) {
  std::size_t best = 0;
  for (const auto sp : FORWARD_SPELLINGS)
    if (sp.size() > best && starts_with_ci(s, pos, sp)) best = sp.size();
  return best;
}

// End of the separator run at `pos` (== pos when there is none).
std::size_t separator_run_end(std::string_view s, std::size_t pos) {
  // Mixed spellings form one run: "/%2f" is a single run 4 bytes long.
  while (pos < s.size()) {
    const std::size_t n = separator_at(s, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

bool ends_with_separator(std::string_view s, std::size_t pos) {
  // A match may begin only at the first separator of a run; this looks back for any spelling that
  // ends just before pos.
  const std::string_view before = s.substr(0, pos);
  const auto ends = [&](std::string_view sp) {
    return before.size() >= sp.size() && ieq(before.substr(before.size() - sp.size()), sp);
  };
  return std::any_of(FORWARD_SPELLINGS.begin(), FORWARD_SPELLINGS.end(), ends) ||
         std::any_of(BACKSLASH_SPELLINGS.begin(), BACKSLASH_SPELLINGS.end(), ends);
}

bool run_has_forward_spelling(std::string_view run) {
  // ASCII is lowered first so upper-case encodings such as "%2F" are found in the run too.
  std::string lower(run);
  for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return std::any_of(FORWARD_SPELLINGS.begin(), FORWARD_SPELLINGS.end(),
                     [&](std::string_view sp) { return lower.find(sp) != std::string::npos; });
}

// ---------------------------------------------------------------------------------------------
// Components

constexpr std::array<std::string_view, 4> ESCAPED_SPACE_SPELLINGS = {"%2520", "\\\\ ", "\\ ", "+"};

// A JSON escape of one code point at `pos`: \uXXXX or \u{X..X} (1 to 6 digits), optionally with a
// doubled backslash. Returns the code point and the length.
std::optional<Decoded> json_escape_at(std::string_view s, std::size_t pos) {
  std::size_t p = pos;
  if (p + 1 < s.size() && s[p] == '\\' && s[p + 1] == '\\') ++p;
  if (p + 2 > s.size() || s[p] != '\\' || s[p + 1] != 'u') return std::nullopt;
  p += 2;
  char32_t cp = 0;
  if (p < s.size() && s[p] == '{') {
    ++p;
    std::size_t digits = 0;
    while (p < s.size() && digits < 6 && hex_value(s[p]) >= 0)
      cp = cp * 16 + hex_value(s[p++]), ++digits;
    if (digits == 0 || p >= s.size() || s[p] != '}') return std::nullopt;
    ++p;
  } else {
    if (p + 4 > s.size()) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      const int v = hex_value(s[p + i]);
      if (v < 0) return std::nullopt;
      cp = cp * 16 + v;
    }
    p += 4;
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, p - pos};
}

// Matches one component at `pos`; returns the end of the match.
std::optional<std::size_t> match_component(std::string_view s, std::size_t pos,
                                           std::string_view component, bool windows_style) {
  // Each character of the component is tried against the text in order: equal decoded character,
  // then escaped space, then one Latin-1 percent byte, then a JSON escape. So "jo se" matches
  // "jo%20se" directly and "jo+se" through the space list, and "é" also matches "%E9".
  for (std::size_t ci = 0; ci < component.size();) {
    const Decoded cd = decode_utf8(component, ci);
    ci += cd.len;
    const char32_t c = cd.cp;
    // Text that ends before the component does gives no match.
    if (pos >= s.size()) return std::nullopt;
    const Decoded d = decode_char(s, pos);
    if (chars_equal(d.cp, c, windows_style)) {
      pos += d.len;
      continue;
    }
    if (c == U' ') {
      const auto it = std::find_if(ESCAPED_SPACE_SPELLINGS.begin(), ESCAPED_SPACE_SPELLINGS.end(),
                                   [&](std::string_view sp) { return starts_with_ci(s, pos, sp); });
      if (it == ESCAPED_SPACE_SPELLINGS.end()) return std::nullopt;
      pos += it->size();
      continue;
    }
    // ASCII component characters have no other spellings beyond those already tried.
    if (is_ascii(c)) return std::nullopt;
    // A single percent-encoded byte read as Latin-1.
    const int byte = percent_byte_at(s, pos);
    if (byte >= 0x80 && chars_equal(static_cast<char32_t>(byte), c, windows_style)) {
      pos += 3;
      continue;
    }
    const auto escape = json_escape_at(s, pos);
    if (escape && chars_equal(escape->cp, c, windows_style)) {
      pos += escape->len;
      continue;
    }
    return std::nullopt;
  }
  return pos;
}

// Decides whether the folder name ends at `pos`. `run_before_last` is the separator run that
// preceded the last component, if any.
bool passes_end_check(std::string_view s, std::size_t pos, const HomePathPattern& pattern,
                      std::optional<std::string_view> run_before_last) {
  // This keeps a prefix of a longer name from matching. With home "/home/ann", the text
  // "/home/anna" fails because 'a' continues the name, while "/home/ann/x", "/home/ann." and the
  // end of the text all pass.
  if (pos >= s.size()) return true;
  const Decoded d = decode_char(s, pos);
  const char32_t c = d.cp;
  if (is_name_char(c)) return false;
  const std::size_t next = pos + d.len;
  // Under Windows rules, "~" followed by a digit, as in "OWNER~1", is read as a shortened name and
  // does not end the folder. Under Unix rules "~" always ends it.
  if (c == U'~') {
    if (!pattern.windows_style) return true;
    return !(next < s.size() && is_ascii_digit(decode_char(s, next).cp));
  }
  if (c == U'.') return !(next < s.size() && is_name_char(decode_char(s, next).cp));
  // Windows folder names may contain spaces. After "owner " the following name is scanned, and if
  // it is followed by the same separator run the space belongs to another folder such as "owner
  // two". A run that uses a forward spelling, or a space not followed by an alphanumeric
  // character, ends the name.
  if (c == U' ' && pattern.windows_style && run_before_last) {
    const std::string_view run = *run_before_last;
    if (run_has_forward_spelling(run)) return true;
    std::size_t q = next;
    if (q >= s.size() || !is_alnum(decode_char(s, q).cp)) return true;
    while (q < s.size()) {
      const Decoded n = decode_char(s, q);
      if (!(is_name_char(n.cp) || n.cp == U'~' || n.cp == U'.')) break;
      q += n.len;
    }
    // "owner is\n...": the backslash starts an escape sequence, not a path.
    if (run == "\\" && q + 1 < s.size() && s[q] == '\\' &&
        (s[q + 1] == 'n' || s[q + 1] == 'r' || s[q + 1] == 't' || s[q + 1] == '"'))
      return true;
    if (starts_with_ci(s, q, run)) return false;  // "owner two\x": another folder
    return true;
  }
  return true;
}

// A drive pattern has a first component of one letter and a colon, such as "C:" or "d:", and only
// under Windows rules.
bool is_drive_pattern(const HomePathPattern& p) {
  const std::string& first = p.components.front();
  return p.windows_style && first.size() == 2 && first[1] == ':' &&
         ascii_lower(static_cast<unsigned char>(first[0])) >= 'a' &&
         ascii_lower(static_cast<unsigned char>(first[0])) <= 'z';
}

// ---------------------------------------------------------------------------------------------
// Prefix swallowing

bool is_trailing_separator_at_end(std::string_view out, std::size_t end, std::size_t& len) {
  // Only four spellings are recognised here, a narrower set than the separator tables; len reports
  // how many bytes the found one takes.
  if (end >= 1 && (out[end - 1] == '\\' || out[end - 1] == '/')) {
    len = 1;
    return true;
  }
  if (end >= 3 && (ieq(out.substr(end - 3, 3), "%5c") || ieq(out.substr(end - 3, 3), "%2f"))) {
    len = 3;
    return true;
  }
  return false;
}

struct TrailingRun {
  std::size_t start = 0;
  std::size_t count = 0;
};

// The separators ("\", "/", "%5c", "%2f") that end out[0..end).
TrailingRun trailing_separators(std::string_view out, std::size_t end) {
  // Walks backwards from end, counting separators; start is where the run begins and count is how
  // many there are.
  TrailingRun run{end, 0};
  std::size_t len = 0;
  while (is_trailing_separator_at_end(out, run.start, len)) {
    run.start -= len;
    ++run.count;
  }
  return run;
}

// Removes the verbatim, device or localhost admin-share prefix that a Windows-style match
// swallows from the end of the output.
void swallow_prefix(std::string& out, bool admin_share) {
  if (admin_share && !out.empty()) {
    const TrailingRun seps = trailing_separators(out, out.size());
    if (seps.count >= 1 && seps.start >= 9) {
      const std::string_view host = std::string_view(out).substr(seps.start - 9, 9);
      if (ieq(host, "127.0.0.1") || ieq(host, "localhost")) {
        const std::size_t host_start = seps.start - 9;
        const TrailingRun before_host = trailing_separators(out, host_start);
        if (before_host.count >= 2) {
          out.resize(before_host.start);
          return;
        }
        if (before_host.count == 1 && before_host.start >= 3 &&
            ieq(std::string_view(out).substr(before_host.start - 3, 3), "unc")) {
          const TrailingRun before_unc = trailing_separators(out, before_host.start - 3);
          if (before_unc.count >= 1 && before_unc.start >= 1 &&
              (out[before_unc.start - 1] == '?' || out[before_unc.start - 1] == '.')) {
            const TrailingRun lead = trailing_separators(out, before_unc.start - 1);
            if (lead.count >= 2) {
              out.resize(lead.start);
              return;
            }
          }
        }
      }
    }
  }
  // A verbatim or device prefix such as "\\?\" or "\\.\": one separator, then '?' or '.', then at
  // least two separators before it. All of it is cut.
  const TrailingRun seps = trailing_separators(out, out.size());
  if (seps.count >= 1 && seps.start >= 2 &&
      (out[seps.start - 1] == '?' || out[seps.start - 1] == '.')) {
    const TrailingRun lead = trailing_separators(out, seps.start - 1);
    if (lead.count >= 2) out.resize(lead.start);
  }
}

// The scan; nothing when no replacement was made.
std::optional<std::string> scan(std::string_view text, std::span<const HomePathPattern> patterns) {
  // The output is created only on the first match, so text with no match answers nothing and
  // callers keep the original without copying.
  if (patterns.empty()) return std::nullopt;
  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<HomePathMatch> best;
    for (const auto& pattern : patterns) {
      const auto m = match_home_path_at(text, pos, pattern);
      // Because the test is >=, a later pattern with the same end replaces an earlier one;
      // zero-length matches are ignored.
      if (m && m->end > pos && (!best || m->end >= best->end)) best = m;
    }
    if (!best) {
      // With no match the scan moves one UTF-8 character ahead, or one byte for an invalid one, so
      // matches start only on character boundaries.
      pos += decode_utf8(text, pos).len;
      continue;
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, pos - copied));
    // The prefix is removed after the text before the match has been copied, so only characters
    // directly before the match can be taken away.
    if (best->windows_style) swallow_prefix(*out, best->admin_share);
    out->append(HOME_MARKER);
    pos = best->end;
    copied = pos;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Both separators split under either style and empty parts are dropped, so "/home//ann/" gives
  // ["home", "ann"].
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_windows_style_path(std::string_view path) {
  // For example, "C:/Users/x" counts as Windows-style because of its colon, and "/home/x" does
  // not.
  return path.find('\\') != std::string_view::npos || (path.size() >= 2 && path[1] == ':');
}

std::optional<std::string> env_utf8(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> resolve_realpath(const std::string& path) {
  char buffer[PATH_MAX];
  // realpath writes into a buffer of PATH_MAX bytes; an error such as a missing path gives
  // nothing.
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> current_profile_folder() {
  // A set but empty HOME is ignored. The password-database buffer starts at sysconf's hint, or
  // 16384 bytes without one, and doubles on ERANGE while it is below 1 MiB.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (true) {
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0')
      return std::nullopt;
    return std::string(result->pw_dir);
  }
}

std::optional<HomePathPattern> home_path_pattern(std::string_view path) {
  HomePathPattern pattern;
  pattern.components = split_components(path);
  if (pattern.components.empty()) return std::nullopt;
  pattern.windows_style = is_windows_style_path(path);
  // Only a Unix path records its leading slash; Windows matching never requires one.
  pattern.leading_slash = !pattern.windows_style && !path.empty() && path.front() == '/';
  return pattern;
}

std::optional<std::size_t> match_path_components(std::string_view text, std::size_t pos,
                                                 const HomePathPattern& pattern,
                                                 bool drive_consumed) {
  const auto& comps = pattern.components;
  std::size_t index = 0;
  // With the drive already matched by the caller, the first component ("C:") is skipped and
  // matching starts at the separators.
  if (drive_consumed) {
    index = 1;
  } else {
    const auto end = match_component(text, pos, comps[0], pattern.windows_style);
    if (!end) return std::nullopt;
    pos = *end;
    index = 1;
  }
  std::optional<std::string_view> run;
  for (; index < comps.size(); ++index) {
    const std::size_t run_end = separator_run_end(text, pos);
    // Every later component needs a non-empty separator run before it, and a run reaching the end
    // of the text leaves no room for the component.
    if (run_end == pos || run_end >= text.size()) return std::nullopt;
    run = text.substr(pos, run_end - pos);
    auto end = match_component(text, run_end, comps[index], pattern.windows_style);
    // "\\\u00e9": the last backslash of the run belongs to an escape of the component's first
    // character.
    if (!end && run->size() > 1 && run->back() == '\\')
      end = match_component(text, run_end - 1, comps[index], pattern.windows_style);
    if (!end) return std::nullopt;
    pos = *end;
  }
  // The end check sees the last separator run, which is used by the space rule for Windows names.
  if (!passes_end_check(text, pos, pattern, run)) return std::nullopt;
  return pos;
}

std::optional<HomePathMatch> match_home_path_at(std::string_view text, std::size_t pos,
                                                const HomePathPattern& pattern) {
  if (pattern.components.empty() || pos >= text.size()) return std::nullopt;
  const bool windows = pattern.windows_style;
  // Unix and driveless Windows patterns only match from a leading forward separator, or directly
  // from the first component.
  if (!is_drive_pattern(pattern)) {
    std::size_t p = pos;
    if (pattern.leading_slash) {
      const std::size_t n = forward_separator_at(text, p);
      if (n == 0) return std::nullopt;
      p += n;
    }
    const auto end = match_path_components(text, p, pattern, false);
    if (!end) return std::nullopt;
    return HomePathMatch{*end, false, windows};
  }

  const char letter = pattern.components.front()[0];
  // Once a drive spelling follows the letter, that attempt decides the result: failing components
  // return no match without trying the forms below.
  if (ieq_ascii(text[pos], letter)) {
    struct DriveSpelling {
      std::string_view text;
      bool admin_share;
    };
    static constexpr std::array<DriveSpelling, 6> DRIVE_SPELLINGS = {
        {{":", false}, {"|", false}, {"%3a", false}, {"%7c", false}, {"$", true}, {"%24", true}}};
    for (const auto& spelling : DRIVE_SPELLINGS) {
      if (!starts_with_ci(text, pos + 1, spelling.text)) continue;
      const auto end = match_path_components(text, pos + 1 + spelling.text.size(), pattern, true);
      if (!end) return std::nullopt;
      return HomePathMatch{*end, spelling.admin_share, windows};
    }
  }

  // The forms below need the drive plus at least one more component.
  if (pattern.components.size() < 2) return std::nullopt;
  // A match starts at the first separator of a run.
  if (ends_with_separator(text, pos)) return std::nullopt;
  const std::size_t run_end = separator_run_end(text, pos);
  if (run_end == pos) return std::nullopt;

  // /c/Users/owner, /mnt/c/Users/owner, /cygdrive/c/Users/owner.
  std::size_t q = run_end;
  // At most one of "mnt" or "cygdrive" is skipped, and only when separators follow it; then the
  // drive letter itself must be followed by a separator.
  for (const std::string_view prefix : {std::string_view("mnt"), std::string_view("cygdrive")}) {
    if (starts_with_ci(text, q, prefix)) {
      const std::size_t after = separator_run_end(text, q + prefix.size());
      if (after > q + prefix.size()) {
        q = after;
        break;
      }
    }
  }
  if (q < text.size() && ieq_ascii(text[q], letter) && separator_run_end(text, q + 1) > q + 1) {
    if (const auto end = match_path_components(text, q + 1, pattern, true))
      return HomePathMatch{*end, false, windows};
  }

  // \Users\owner without its drive.
  if (pattern.components.size() > 2) {
    if (const auto end = match_path_components(text, pos, pattern, true))
      return HomePathMatch{*end, false, windows};
  }
  return std::nullopt;
}

std::string redact_home_path_matches(std::string_view text,
                                     std::span<const HomePathPattern> patterns) {
  // Text with no match is answered as a copy of the input.
  auto redacted = scan(text, patterns);
  return redacted ? std::move(*redacted) : std::string(text);
}

std::string redact_home_paths(std::string text, std::optional<std::string_view> profile_folder) {
  // Only the given folder is used, without the aliases or realpath spelling of home_path_patterns.
  // A folder that is not valid UTF-8, or that has no components, leaves the text unchanged.
  if (!profile_folder || !is_valid_utf8(*profile_folder)) return text;
  const auto pattern = home_path_pattern(*profile_folder);
  if (!pattern) return text;
  auto redacted = scan(text, std::span<const HomePathPattern>(&*pattern, 1));
  return redacted ? std::move(*redacted) : std::move(text);
}

std::vector<HomePathPattern> build_home_path_patterns_from(std::optional<std::string_view> profile,
                                                           const AliasSources& sources) {
  // The home text is always the first pattern. An environment alias is kept only when it has at
  // least as many components as the home, the same first component (ASCII case folded), and a
  // different spelling that resolves to the same place. Only its first q components are used, so a
  // value such as "C:\Users\OWNER~1\AppData" gives "C:\Users\OWNER~1".
  if (!profile || !is_valid_utf8(*profile)) return {};
  const std::string home(*profile);
  const std::vector<std::string> home_parts = split_components(home);
  const std::size_t q = home_parts.size();
  if (q == 0) return {};
  const bool windows = is_windows_style_path(home);
  // Unix folders are case-sensitive: two spellings that differ in case are different folders.
  const auto same = [windows](std::string_view a, std::string_view b) {
    return windows ? ieq(a, b) : a == b;
  };
  const auto join = [&](const std::vector<std::string>& parts, std::size_t n) {
    std::string joined = (!windows && home.front() == '/') ? "/" : "";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) joined += windows ? '\\' : '/';
      joined += parts[i];
    }
    return joined;
  };
  const std::string home_joined = join(home_parts, q);
  // A leading "\\?\" is removed from resolved paths so that only the rest of the path is compared.
  const auto strip_verbatim = [](std::string path) {
    if (path.starts_with("\\\\?\\")) path.erase(0, 4);
    return path;
  };

  std::optional<std::string> resolved_home;
  // The resolved home is cached only after a successful resolution; a failed one is tried again at
  // the next call.
  const auto resolve_home = [&]() -> const std::optional<std::string>& {
    if (!resolved_home && sources.resolve) {
      if (auto r = sources.resolve(home)) resolved_home = strip_verbatim(std::move(*r));
    }
    return resolved_home;
  };

  std::vector<std::string> texts{home};
  const auto already_taken = [&](std::string_view candidate) {
    return std::any_of(texts.begin() + 1, texts.end(),
                       [&](const std::string& t) { return same(t, candidate); });
  };
  if (sources.env) {
    for (const auto name : ALIAS_ENV_VARS) {
      const auto value = sources.env(name);
      if (!value) continue;
      const std::vector<std::string> parts = split_components(*value);
      if (parts.size() < q || !ieq(parts[0], home_parts[0])) continue;
      const std::string candidate = join(parts, q);
      if (same(candidate, home_joined) || already_taken(candidate)) continue;
      const auto& rh = resolve_home();
      // Without a resolver, or with a home that does not resolve, no environment alias is
      // accepted.
      if (!rh || !sources.resolve) continue;
      const auto rc = sources.resolve(candidate);
      if (!rc) continue;
      if (same(strip_verbatim(*rc), *rh)) texts.push_back(candidate);
    }
  }
  // The canonical spelling of a Unix home reached through a symbolic link: paths that went through
  // realpath (every path the path policy accepts) show this spelling.
  if (!windows) {
    if (const auto& rh = resolve_home(); rh && !same(*rh, home_joined) && !already_taken(*rh))
      texts.push_back(*rh);
  }

  std::vector<std::string> unique;
  // Duplicates under the same style's comparison and empty texts are dropped, keeping the first
  // occurrence and so the home first.
  for (auto& t : texts) {
    if (t.empty()) continue;
    if (std::any_of(unique.begin(), unique.end(), [&](const std::string& u) { return same(u, t); }))
      continue;
    unique.push_back(std::move(t));
  }
  std::vector<HomePathPattern> patterns;
  for (const auto& t : unique)
    if (auto p = home_path_pattern(t)) patterns.push_back(std::move(*p));
  return patterns;
}

std::vector<HomePathPattern> build_home_path_patterns() {
  const auto profile = current_profile_folder();
  if (!profile) return {};
  // Aliases come from environment variables read as UTF-8, and spellings are resolved through
  // realpath.
  return build_home_path_patterns_from(*profile, AliasSources{env_utf8, resolve_realpath});
}

const std::vector<HomePathPattern>& home_path_patterns() {
  // The patterns are built once on first use; later changes to HOME or the environment are not
  // seen.
  static const std::vector<HomePathPattern> patterns = build_home_path_patterns();
  return patterns;
}

RedactedText redact_log_message(std::string_view text) {
  const auto& patterns = home_path_patterns();
  // With no patterns, empty text or no match, the original text is wrapped unchanged.
  if (patterns.empty() || text.empty()) return RedactedText(text);
  auto redacted = scan(text, patterns);
  if (!redacted) return RedactedText(text);
  return RedactedText(std::move(*redacted));
}

std::string redact_to_string(std::string_view display_text) {
  return redact_home_path_matches(display_text, home_path_patterns());
}

std::string redact_calendar_ids_in_url(std::string_view text) {
  // Each id runs from the end of the needle to the next '/' or the end of the text. For example,
  // "/v3/calendars/abc/events" becomes "/v3/calendars/" + CALENDAR_ID_MARKER + "/events". An empty
  // id is also marked, and the needle is matched case-sensitively.
  static constexpr std::string_view NEEDLE = "/calendars/";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(NEEDLE, pos);
    if (hit == std::string_view::npos) break;
    const std::size_t id_start = hit + NEEDLE.size();
    out.append(text.substr(pos, id_start - pos));
    out.append(CALENDAR_ID_MARKER);
    const std::size_t slash = text.find('/', id_start);
    pos = slash == std::string_view::npos ? text.size() : slash;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace lumivar::error_redaction
