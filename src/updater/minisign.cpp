/*
 * Checks minisign signatures with OpenSSL's Ed25519. parse_public_key turns the configured text
 * into a key id and 32-byte key, and verify_minisign checks a signature against that key and the
 * downloaded bytes. Both inputs are base64 of a minisign text file whose second line is itself
 * base64, so decode_base64 runs twice on each. Verification goes format, algorithm, key id, file
 * signature, then global signature over the file signature and trusted comment.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace lumivar::updater {
namespace {

constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;
constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::size_t ALGORITHM_BYTES = 2;
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Only the standard alphabet; "=" is left to the padding count in decode_base64.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

UpdateError error(UpdateErrorKind kind, std::string detail = {}) {
  return UpdateError{kind, std::move(detail)};
}

// Splits on LF and drops a trailing CR so CRLF files parse the same; a final newline adds no empty
// line, so "a\nb\n" gives two lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A null digest in EVP_DigestVerifyInit selects one-shot pure Ed25519; any OpenSSL failure reads
// as a mismatch.
bool ed25519_verify(const MinisignPublicKey& key, std::span<const uint8_t> signature,
                    std::span<const uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::vector<uint8_t> blake2b512(std::span<const uint8_t> data) {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1)
    return {};
  digest.resize(size);
  return digest;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<std::string, UpdateError> decode_base64(std::string_view text) {
  // Only whole 4-character groups are taken, so unpadded base64 is refused.
  if (text.empty() || text.size() % 4 != 0)
    return std::unexpected(error(UpdateErrorKind::InvalidSignature, "not base64"));
  // EVP_DecodeBlock skips white space at either end, which would break the padding count below:
  // only the alphabet is let through, with at most two "=" at the end.
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // The check stops before the padding, so an "=" anywhere else fails it.
  if (!std::ranges::all_of(text.substr(0, text.size() - padding), is_base64_char))
    return std::unexpected(error(UpdateErrorKind::InvalidSignature, "not base64"));
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(error(UpdateErrorKind::InvalidSignature, "not base64"));
  // EVP_DecodeBlock counts padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::expected<MinisignPublicKey, UpdateError> parse_public_key(std::string_view configured) {
  auto bad = [](std::string d) {
    return std::unexpected(error(UpdateErrorKind::InvalidPublicKey, std::move(d)));
  };
  auto text = decode_base64(configured);
  if (!text) return bad("not base64");
  const auto lines = split_lines(*text);
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
    return bad("not a minisign public key");
  auto raw = decode_base64(lines[1]);
  // The key line must decode to 42 bytes: two algorithm bytes, which must be "Ed", an 8-byte key
  // id and the 32-byte key.
  if (!raw || raw->size() != ALGORITHM_BYTES + KEY_ID_BYTES + 32 || raw->substr(0, 2) != "Ed") {
    return bad("not an Ed25519 minisign public key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + ALGORITHM_BYTES, KEY_ID_BYTES);
  std::memcpy(key.key.data(), raw->data() + ALGORITHM_BYTES + KEY_ID_BYTES, key.key.size());
  return key;
}

std::expected<void, UpdateError> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view signature,
                                                 std::span<const uint8_t> data) {
  auto bad = [](std::string d) {
    return std::unexpected(error(UpdateErrorKind::InvalidSignature, std::move(d)));
  };
  auto text = decode_base64(signature);
  if (!text) return bad("not base64");
  const auto lines = split_lines(*text);
  // A signature file holds the untrusted comment, the base64 signature, the trusted comment and
  // the base64 global signature, in that order; any further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) ||
      !lines[2].starts_with(TRUSTED_PREFIX)) {
    return bad("not a minisign signature");
  }
  auto raw = decode_base64(lines[1]);
  // 74 bytes: algorithm, key id and the 64-byte signature.
  if (!raw || raw->size() != ALGORITHM_BYTES + KEY_ID_BYTES + ED25519_SIGNATURE_BYTES)
    return bad("wrong signature size");
  const std::string_view algorithm = std::string_view(*raw).substr(0, ALGORITHM_BYTES);
  if (algorithm != "Ed" && algorithm != "ED") return bad("unknown signature algorithm");
  // The key id is compared before any cryptography, so a release signed with another key reports
  // KeyMismatch rather than a signature mismatch.
  if (std::memcmp(raw->data() + ALGORITHM_BYTES, key.key_id.data(), KEY_ID_BYTES) != 0) {
    return std::unexpected(error(UpdateErrorKind::KeyMismatch));
  }
  const auto file_signature =
      bytes_of(std::string_view(*raw).substr(ALGORITHM_BYTES + KEY_ID_BYTES));
  // prehashed is declared outside the branch because signed_bytes views it until verification.
  std::vector<uint8_t> prehashed;
  std::span<const uint8_t> signed_bytes = data;
  // "ED" signatures cover the BLAKE2b-512 digest of the data, "Ed" ones the data itself.
  if (algorithm == "ED") {
    prehashed = blake2b512(data);
    if (prehashed.empty()) return bad("hashing failed");
    signed_bytes = prehashed;
  }
  if (!ed25519_verify(key, file_signature, signed_bytes)) {
    return std::unexpected(error(UpdateErrorKind::SignatureMismatch, "file"));
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != ED25519_SIGNATURE_BYTES)
    return bad("wrong global signature size");
  // The global signature covers the 64 file-signature bytes followed by the trusted comment
  // without its prefix, binding that comment to this signature.
  std::string covered(file_signature.begin(), file_signature.end());
  covered += lines[2].substr(TRUSTED_PREFIX.size());
  if (!ed25519_verify(key, bytes_of(*global), bytes_of(covered))) {
    return std::unexpected(error(UpdateErrorKind::SignatureMismatch, "trusted comment"));
  }
  return {};
}

}  // namespace lumivar::updater
