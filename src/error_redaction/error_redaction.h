// Home-path and URL redaction. Text that leaves the local side (command errors, log lines, panic
// reports, exported logs) must not reveal the user's name, so every spelling of the user's profile
// folder is replaced by the marker "<HOME>": plain, with either slash direction, JSON-escaped,
// URL-encoded once or twice, HTML-escaped, with fullwidth or yen-sign separators, behind a
// verbatim, device or admin-share prefix, as /c/..., /mnt/c/... or /cygdrive/c/..., and under
// aliases of the same folder found through the environment. A second, small operation replaces
// calendar ids inside request URLs with "<calendar-id>".
//
// Two families: `redact_home_paths` redacts against one profile folder passed in by the caller
// (command errors look it up at each call with `current_profile_folder`); `redact_log_message`
// and `redact_to_string` redact against the process-wide list `home_path_patterns()`, built once.
//
// On this platform the profile folder is $HOME (else the password database entry). Windows-style
// profile folders (C:\Users\owner) are matched by the same pure functions, so both spellings work
// whatever profile is injected. Redaction never fails.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::error_redaction {

// Replaces a profile folder, together with any verbatim or admin-share prefix swallowed with it.
inline constexpr std::string_view HOME_MARKER = "<HOME>";
// Replaces the calendar id segment of a calendar API URL.
inline constexpr std::string_view CALENDAR_ID_MARKER = "<calendar-id>";
// Environment variables read, in this order, for other spellings of the profile folder.
inline constexpr std::array<std::string_view, 5> ALIAS_ENV_VARS = {"TEMP", "TMP", "USERPROFILE",
                                                                   "LOCALAPPDATA", "APPDATA"};

// One recognised folder path, split into its components. Value type; copyable.
// Immutable; safe to share.
struct HomePathPattern {
  // The path split at every "\" and "/", empty pieces dropped; never empty.
  std::vector<std::string> components;
  // True when the path contains a backslash or its second character is ":". Windows-style
  // patterns compare letters case-insensitively and swallow verbatim/admin-share prefixes.
  bool windows_style = false;
  // True when the path is not Windows-style and begins with "/".
  bool leading_slash = false;

  friend bool operator==(const HomePathPattern&, const HomePathPattern&) = default;
};

// A match of one pattern at a position of a text. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct HomePathMatch {
  std::size_t end = 0;         // byte offset just past the match
  bool admin_share = false;    // the match began with a drive letter followed by "$" or "%24"
  bool windows_style = false;  // the pattern's windows_style
};

// The user's profile folder: $HOME when set and not empty, else the home folder of the password
// database entry of the real user id. Nothing when neither is available. Looked up at each call.
std::optional<std::string> current_profile_folder();

// Redacts `text` against the single pattern of `profile_folder`. Returns `text` unchanged when the
// folder is absent, not valid UTF-8 or has no components.
std::string redact_home_paths(std::string text, std::optional<std::string_view> profile_folder);

// The result of redact_log_message: either the caller's text itself (no copy was made) or a new
// owned text. Moving keeps the view valid; a borrowed result is valid as long as the input text.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
class RedactedText {
 public:
  explicit RedactedText(std::string_view borrowed) : borrowed_(borrowed) {}
  explicit RedactedText(std::string owned) : owned_(std::move(owned)) {}

  std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  bool is_borrowed() const { return !owned_.has_value(); }

 private:
  std::string_view borrowed_;  // owned by the caller of redact_log_message
  std::optional<std::string> owned_;
};

// Redacts a log message with home_path_patterns(). Allocates nothing and returns the input itself
// when the list is empty or nothing was replaced.
RedactedText redact_log_message(std::string_view text);

// Redacts the display text of a value (the caller formats it, e.g. with fmt::format or an error's
// message function) with home_path_patterns().
std::string redact_to_string(std::string_view display_text);

// The scanning pass under every entry point: replaces every match of any of `patterns` (longest
// match wins; on equal length the later pattern) with "<HOME>". An empty list returns the input.
std::string redact_home_path_matches(std::string_view text,
                                     std::span<const HomePathPattern> patterns);

// The pattern of one path, or nothing when the path has no components.
std::optional<HomePathPattern> home_path_pattern(std::string_view path);

// Where build_home_path_patterns_from finds its inputs; tests inject both.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct AliasSources {
  // Value of an environment variable, nothing when unset or not valid UTF-8.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // Final canonical path of an existing folder (links resolved), nothing when it cannot be
  // resolved.
  std::function<std::optional<std::string>(const std::string& path)> resolve;
};

// The process-wide list from the live profile folder, the real environment and realpath(3).
std::vector<HomePathPattern> build_home_path_patterns();

// The list for a given profile folder: the folder itself, then each alias found through
// ALIAS_ENV_VARS (a variable whose leading components name the same folder on disk), then the
// folder's canonical form when it differs from the folder as written (a home folder reached through
// a symbolic link). Empty when the profile is absent or not valid UTF-8.
std::vector<HomePathPattern> build_home_path_patterns_from(std::optional<std::string_view> profile,
                                                           const AliasSources& sources);

// HOME_PATH_PATTERNS: built by the first caller on any thread, read-only afterwards.
const std::vector<HomePathPattern>& home_path_patterns();

// Matches one pattern at byte offset `pos` of `text`.
std::optional<HomePathMatch> match_home_path_at(std::string_view text, std::size_t pos,
                                                const HomePathPattern& pattern);

// Matches the pattern's components (from the second one when `drive_consumed`) at `pos`, followed
// by the end check. Returns the end of the last component.
std::optional<std::size_t> match_path_components(std::string_view text, std::size_t pos,
                                                 const HomePathPattern& pattern,
                                                 bool drive_consumed);

// Replaces the segment after every "/calendars/" up to the next "/" (or the end of the text,
// taking a query string with it) with "<calendar-id>".
std::string redact_calendar_ids_in_url(std::string_view text);

}  // namespace lumivar::error_redaction
