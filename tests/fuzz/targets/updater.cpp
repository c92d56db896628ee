// Fuzz target of the updater's readers; nothing is fetched. The first byte chooses the reader of
// the rest: 0 the update feed (latest.json), 1 the text of a minisign public key, 2 the text of a
// minisign signature checked against a fixed key over fixed release bytes (key and signature
// texts are base64-encoded here, as the build and the feed carry them), 3 version texts one per
// line, 4 base64. A feed that reads is written back and reads the same, and a feed without this
// platform names it; a key that reads is written back and reads the same; a signature is accepted
// or refused as malformed, of another key or not matching; version order is irreflexive,
// asymmetric and transitive; base64 that decodes encodes back and decodes the same. Every refusal
// has a message.
#include "updater/updater.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "json/strict_json.h"
#include "updater/minisign.h"

namespace updater = lumivar::updater;
namespace json = lumivar::json;

namespace {

// The public key of the fixed signer (key id 01..08) whose signatures of RELEASE are seeds.
constexpr std::string_view KEY_TEXT =
    "untrusted comment: minisign public key 0807060504030201\n"
    "RWQBAgMEBQYHCMJ0vtbPqF2pSapfBJZD5QxgstPhOm5dk7p3kMmk3a+W\n";
constexpr std::string_view RELEASE = "the release bytes";

void require(bool condition) {
  if (!condition) __builtin_trap();
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void require_message(const updater::UpdateError& error) { require(!error.message().empty()); }

void check_feed(std::string_view text) {
  auto manifest = updater::parse_update_manifest(text);
  if (!manifest) {
    require_message(manifest.error());
    const auto kind = manifest.error().kind;
    require(kind == updater::UpdateErrorKind::InvalidManifest ||
            (kind == updater::UpdateErrorKind::NoPlatform &&
             manifest.error().detail == updater::PLATFORM_KEY));
    return;
  }
  json::OrderedJson feed;
  feed["version"] = manifest->version;
  feed["notes"] = manifest->notes;
  feed["pub_date"] = manifest->pub_date;
  feed["platforms"][std::string(updater::PLATFORM_KEY)] = {{"url", manifest->url},
                                                           {"signature", manifest->signature}};
  auto again = updater::parse_update_manifest(json::dump_compact(feed));
  require(again && again->version == manifest->version && again->notes == manifest->notes &&
          again->pub_date == manifest->pub_date && again->url == manifest->url &&
          again->signature == manifest->signature);
}

void check_public_key(std::string_view text) {
  auto key = updater::parse_public_key(base64(text));
  if (!key) {
    require_message(key.error());
    require(key.error().kind == updater::UpdateErrorKind::InvalidPublicKey);
    return;
  }
  std::string raw = "Ed";
  raw.append(key->key_id.begin(), key->key_id.end());
  raw.append(key->key.begin(), key->key.end());
  auto again = updater::parse_public_key(base64("untrusted comment: k\n" + base64(raw) + "\n"));
  require(again && again->key_id == key->key_id && again->key == key->key);
}

void check_signature(std::string_view text) {
  static const updater::MinisignPublicKey key = *updater::parse_public_key(base64(KEY_TEXT));
  const std::span<const uint8_t> release(reinterpret_cast<const uint8_t*>(RELEASE.data()),
                                         RELEASE.size());
  auto verified = updater::verify_minisign(key, base64(text), release);
  if (verified) return;
  require_message(verified.error());
  const auto kind = verified.error().kind;
  require(kind == updater::UpdateErrorKind::InvalidSignature ||
          kind == updater::UpdateErrorKind::KeyMismatch ||
          kind == updater::UpdateErrorKind::SignatureMismatch);
}

void check_versions(std::string_view text) {
  std::vector<std::string_view> versions;
  for (size_t start = 0; start <= text.size() && versions.size() < 3;) {
    const size_t end = std::min(text.find('\n', start), text.size());
    versions.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto a : versions) {
    require(!updater::is_newer_version(a, a));
    for (const auto b : versions) {
      require(!(updater::is_newer_version(a, b) && updater::is_newer_version(b, a)));
      for (const auto c : versions) {
        if (updater::is_newer_version(a, b) && updater::is_newer_version(b, c))
          require(updater::is_newer_version(a, c));
      }
    }
  }
}

void check_base64(std::string_view text) {
  auto decoded = updater::decode_base64(text);
  if (!decoded) {
    require_message(decoded.error());
    return;
  }
  auto again = updater::decode_base64(base64(*decoded));
  require(again && *again == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      check_feed(rest);
      break;
    case 1:
      check_public_key(rest);
      break;
    case 2:
      check_signature(rest);
      break;
    case 3:
      check_versions(rest);
      break;
    default:
      check_base64(rest);
      break;
  }
  return 0;
}
