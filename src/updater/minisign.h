// Minisign signatures of releases. The public key is the two-line minisign text ("untrusted
// comment: ..." then base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key); the build
// configuration stores it as base64 of that text. A signature is the four-line minisign text
// (untrusted comment; base64 of the algorithm, key id and 64-byte signature; "trusted comment:
// ..."; base64 of the 64-byte global signature), given as base64 of that text as update feeds
// carry it. Algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 hash. The global signature
// covers the file signature followed by the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updater/error.h"

namespace lumivar::updater {

// Immutable; safe to share.
struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Reads the configured key (base64 of the two-line text). Errors: InvalidPublicKey.
std::expected<MinisignPublicKey, UpdateError> parse_public_key(std::string_view configured);

// Checks `signature` (base64 of the four-line text) over `data`. Errors: InvalidSignature (not a
// minisign signature, unknown algorithm), KeyMismatch (another key id), SignatureMismatch (the
// file or the trusted comment does not match).
std::expected<void, UpdateError> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view signature,
                                                 std::span<const uint8_t> data);

// Standard base64 (with padding), or nothing when `text` is not valid base64.
std::expected<std::string, UpdateError> decode_base64(std::string_view text);

}  // namespace lumivar::updater
