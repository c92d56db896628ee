// SecretStore: the small secure-store interface through which the calendar integration keeps its
// named secret texts (the account index and one credential per connected account). Everything
// above it works unchanged over any backend: the Secret Service store of the desktop session
// (secret_service_store.h) in the program, an in-memory store (memory_secret_store.h) in tests.
//
// Every backend keeps the same semantics: `get` yields nothing only when no entry of that name
// exists, deleting a missing entry succeeds, texts come back byte for byte as stored, and every
// other problem is a failure text. Failure texts reach the user inside command errors, so they
// never hold a stored text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lumivar::integrations::google_calendar {

// Longest text a store accepts, in UTF-16 code units, and the same limit in bytes of UTF-16 as
// the too-long failure text states it. Kept on every backend so that a text accepted here is
// accepted wherever the program's credentials live.
inline constexpr std::size_t MAX_SECRET_TEXT_UTF16_UNITS = 1280;
inline constexpr std::size_t MAX_SECRET_TEXT_UTF16_BYTES = 2 * MAX_SECRET_TEXT_UTF16_UNITS;

// A failure text of a store operation, shown as it stands.
// Value type; intentionally copyable.
struct SecretStoreFailure {
  std::string text;
  friend bool operator==(const SecretStoreFailure&, const SecretStoreFailure&) = default;
};

// The interface. Implementations are thread-safe: every operation may run on any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The text stored under `name`; nothing when no such entry exists.
  virtual std::expected<std::optional<std::string>, SecretStoreFailure> get(
      std::string_view name) = 0;

  // Creates the entry or replaces its text. A text that check_secret_text refuses is refused
  // with its failure and the entry keeps its previous text.
  virtual std::expected<void, SecretStoreFailure> set(std::string_view name,
                                                      std::string_view text) = 0;

  // Removes the entry; a missing entry counts as removed.
  virtual std::expected<void, SecretStoreFailure> delete_entry(std::string_view name) = 0;
};

// Number of UTF-16 code units that the UTF-8 text `text` encodes to (a character above U+FFFF
// takes two). REQUIRES: `text` is valid UTF-8.
std::size_t utf16_length(std::string_view text);

// Whether every store accepts `text`: it must be valid UTF-8 ("Data is not UTF-8 encoded") of at
// most MAX_SECRET_TEXT_UTF16_UNITS UTF-16 code units ("Attribute 'password encoded as UTF-16' is
// longer than platform limit of 2560 chars").
std::expected<void, SecretStoreFailure> check_secret_text(std::string_view text);

}  // namespace lumivar::integrations::google_calendar
