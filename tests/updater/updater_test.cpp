/*
 * Tests the updater's minisign verification, its strict base64 decoding, semantic version
 * comparison, update manifest parsing and the whole download-verify-install path. TestSigner makes
 * Ed25519 keys and minisign-style key and signature texts with OpenSSL, so tampered and foreign
 * signatures can be built case by case. FakeReleaseHost serves a manifest and a release file on a
 * loopback port, and the Updater is pointed at it through the loopback-only test fetch. The
 * install tests check the target file's contents, its permissions and that no temporary file is
 * left, on both success and refusal.
 */
#include "updater/updater.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "support/test_environment.h"
#include "updater/minisign.h"

namespace lumivar::updater {
namespace {

using lumivar::testing::TempDir;

// EVP_EncodeBlock writes 4 characters for every 3 bytes, padded, with no line breaks, plus a
// trailing NUL; the buffer holds 4·ceil(n/3) + 1 (2 bytes need 5), and resizing to the returned
// length drops the NUL.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns the 64 raw digest bytes, not hex, because minisign's "ED" form signs this binary hash.
std::string blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
             EVP_blake2b512(), nullptr);
  return digest;
}

// A minisign signer built directly on OpenSSL's Ed25519, producing the key and signature texts
// the way minisign writes them.
class TestSigner {
 public:
  // Every instance generates a new key, so two signers built with the default eight-byte id share
  // the id but not the key, which the "other key, same id" and impostor cases depend on.
  explicit TestSigner(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08")
      : key_id_(std::move(key_id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  // The key payload is "Ed", the 8-byte id and the 32-byte raw key, 42 bytes in all; the whole
  // two-line key text is then base64-encoded again, which is the form parse_public_key is given.
  std::string public_key_config() const {
    std::string raw(32, '\0');
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
    const std::string text = "untrusted comment: minisign public key 0807060504030201\n" +
                             base64("Ed" + key_id_ + raw) + "\n";
    return base64(text);
  }

  // `algorithm` "Ed" signs the data, "ED" its BLAKE2b-512 hash.
  std::string sign(std::string_view data, std::string_view algorithm = "ED",
                   std::string trusted_comment = "timestamp:1700000000\tfile:release.bin") const {
    // The first signature covers the data or its hash; the global one covers that signature
    // followed by the trusted comment, so editing the comment alone must fail verification.
    const std::string signature =
        raw_sign(algorithm == "ED" ? blake2b512(data) : std::string(data));
    const std::string global = raw_sign(signature + trusted_comment);
    // The signature payload is 2 algorithm bytes, the 8-byte id and the 64-byte signature, 74
    // bytes before encoding.
    const std::string text = "untrusted comment: signature from minisign secret key\n" +
                             base64(std::string(algorithm) + key_id_ + signature) +
                             "\ntrusted comment: " + trusted_comment + "\n" + base64(global) + "\n";
    return base64(text);
  }

 private:
  // Ed25519 in OpenSSL is signed one-shot through EVP_DigestSign with no digest named, and always
  // yields 64 bytes.
  std::string raw_sign(std::string_view message) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // Deleter that lets unique_ptr release the key with EVP_PKEY_free.
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::string key_id_;
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The span points into the string's own memory, so the string must outlive it; callers pass
// strings held in the case arrays.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Replaces the trusted comment of a signature text (base64) while keeping its signatures.
std::string with_trusted_comment(std::string_view signature_b64, std::string_view comment) {
  std::string text = *decode_base64(signature_b64);
  // 18 is the length of "\ntrusted comment: ", so start is the first character of the comment and
  // end the newline that closes it.
  const auto start = text.find("\ntrusted comment: ") + 18;
  const auto end = text.find('\n', start);
  text.replace(start, end - start, comment);
  return base64(text);
}

// A matching key id with the wrong key reaches the signature check and gives SignatureMismatch,
// while a different id is refused earlier as KeyMismatch; the unknown-algorithm payload has the
// full 74 bytes, so only its "Xx" prefix is at fault.
TEST(Minisign, VerifiesBothFormsAndRefusesEveryTampering) {
  const TestSigner signer;
  const TestSigner other_key_same_id;
  const TestSigner other_id("\x09\x09\x09\x09\x09\x09\x09\x09");
  const auto key = parse_public_key(signer.public_key_config());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const std::string data = "the release bytes";

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::optional<UpdateErrorKind> want;  // empty: verifies
  };
  const Case cases[] = {
      {"prehashed", signer.sign(data, "ED"), data, std::nullopt},
      {"pure", signer.sign(data, "Ed"), data, std::nullopt},
      {"empty file", signer.sign("", "ED"), "", std::nullopt},
      {"changed file", signer.sign(data, "ED"), data + "!", UpdateErrorKind::SignatureMismatch},
      {"changed file, pure", signer.sign(data, "Ed"), "The release bytes",
       UpdateErrorKind::SignatureMismatch},
      {"changed trusted comment",
       with_trusted_comment(signer.sign(data), "timestamp:1\tfile:evil.bin"), data,
       UpdateErrorKind::SignatureMismatch},
      {"other key, same id", other_key_same_id.sign(data), data,
       UpdateErrorKind::SignatureMismatch},
      {"other key id", other_id.sign(data), data, UpdateErrorKind::KeyMismatch},
      {"not base64", "%%%%", data, UpdateErrorKind::InvalidSignature},
      {"unknown algorithm",
       base64("untrusted comment: x\n" + base64("Xx" + std::string(72, 'a')) +
              "\ntrusted comment: t\n" + base64(std::string(64, 'b')) + "\n"),
       data, UpdateErrorKind::InvalidSignature},
      {"truncated", base64("untrusted comment: x\n" + base64("Ed12345678") + "\n"), data,
       UpdateErrorKind::InvalidSignature},
  };
  for (const auto& c : cases) {
    const auto result = verify_minisign(*key, c.signature, bytes(c.data));
    if (!c.want) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.want) << c.name << ": " << result.error().message();
    }
  }
}

TEST(Minisign, RefusesMalformedPublicKeys) {
  // The last key payload is "Ed" plus 39 bytes, 41 in all, one byte short of the 42 a key needs.
  for (const std::string& bad :
       {std::string(""), std::string("not base64!"), base64("no comment line\nRWQ=\n"),
        base64("untrusted comment: k\n" + base64("Ed" + std::string(39, 'k')) + "\n")}) {
    const auto key = parse_public_key(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    EXPECT_EQ(key.error().kind, UpdateErrorKind::InvalidPublicKey);
  }
}

// White space is no base64: it used to be skipped by the decoder while the padding was counted on
// the text as given, answering "QQ==\t\t\t\t" as three bytes and blank text as none.
TEST(Minisign, Base64IsTheAlphabetWithPaddingOnly) {
  // "QQ==" carries one byte and "QUI=" two; the rejected texts include white space anywhere, data
  // after padding, three padding characters, padding alone and '-', which the standard alphabet
  // lacks.
  EXPECT_EQ(decode_base64("QQ==").value(), "A");
  EXPECT_EQ(decode_base64("QUI=").value(), "AB");
  for (const std::string bad :
       {"QQ==\t\t\t\t", "    ", " QUJD", "QUJD\n   ", "QQ=A", "Q===", "====", "QU-D"}) {
    const auto decoded = decode_base64(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error().kind, UpdateErrorKind::InvalidSignature);
  }
}

// Components compare as numbers (1.9.2 < 1.10.0), a leading 'v' is accepted, a pre-release ranks
// below its release, numeric pre-release parts compare as numbers and below words, build metadata
// does not count, and an unparsable or two-part candidate is never newer.
TEST(UpdateVersion, ComparesSemanticVersions) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"0.13.0", "0.14.0", true},        {"0.13.0", "0.13.0", false},
      {"0.13.0", "0.12.9", false},       {"1.9.2", "1.10.0", true},
      {"0.13.0", "v0.13.1", true},       {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0", "1.0.0-rc.1", false},    {"1.0.0-rc.2", "1.0.0-rc.10", true},
      {"1.0.0-alpha", "1.0.0-1", false}, {"0.13.0", "garbage", false},
      {"0.13.0", "1.0", false},          {"0.13.0", "0.13.0+build.5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.current, c.candidate), c.newer)
        << c.current << " -> " << c.candidate;
  }
}

TEST(UpdateManifest, ReadsThePlatformEntryAndRefusesBrokenFeeds) {
  // With both platform entries present, the linux-x86_64 one is the entry that gets read.
  const auto ok = parse_update_manifest(
      R"({"version":"0.14.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
          "platforms":{"windows-x86_64":{"url":"https://x/w","signature":"s1"},
                       "linux-x86_64":{"url":"https://x/l","signature":"s2"}}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->version, "0.14.0");
  EXPECT_EQ(ok->url, "https://x/l");
  EXPECT_EQ(ok->signature, "s2");

  struct Case {
    const char* json;
    UpdateErrorKind want;
  };
  // Refused feeds are text that is not JSON, a missing or non-string version, a duplicated key, an
  // entry without a signature, and a feed with no linux-x86_64 entry.
  const Case cases[] = {
      {"not json", UpdateErrorKind::InvalidManifest},
      {R"({"platforms":{}})", UpdateErrorKind::InvalidManifest},
      {R"({"version":"1.0.0","version":"2.0.0","platforms":{}})", UpdateErrorKind::InvalidManifest},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       UpdateErrorKind::NoPlatform},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       UpdateErrorKind::InvalidManifest},
      {R"({"version":1,"platforms":{}})", UpdateErrorKind::InvalidManifest},
  };
  for (const auto& c : cases) {
    const auto m = parse_update_manifest(c.json);
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_EQ(m.error().kind, c.want) << c.json << ": " << m.error().message();
  }
}

// A fake release host on 127.0.0.1 serving latest.json and the release file.
class FakeReleaseHost {
 public:
  FakeReleaseHost(std::string release, std::string signature, std::string version = "0.14.0")
      : release_(std::move(release)) {
    // Binding first picks a free port before the manifest is built, since the release URL inside
    // it must name that port; the ?token query still reaches the /release.bin route.
    port_ = server_.bind_to_any_port("127.0.0.1");
    latest_ = R"({"version":")" + version +
              R"(","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:)" + std::to_string(port_) +
              R"(/release.bin?token=t","signature":")" + signature + R"("}}})";
    // The handlers capture this, so the host must stay in place for as long as the server runs.
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(latest_, "application/json");
    });
    server_.Get("/release.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(release_, "application/octet-stream");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost; wait until it runs.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() ends listen_after_bind, which lets the join return.
  ~FakeReleaseHost() {
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/latest.json";
  }

 private:
  httplib::Server server_;
  std::string release_;
  std::string latest_;
  int port_ = 0;
  std::thread thread_;
};

// The Updater always trusts signer's key, so the impostor's signature, under the same default id,
// fails as SignatureMismatch; a release that is not newer is never fetched, and after any refusal
// install() has nothing verified to install.
TEST(Updater, InstallsOnlyAVerifiedNewerRelease) {
  const TestSigner signer;
  const TestSigner impostor;
  const std::string release = "#!/bin/sh\necho new release\n";
  struct Case {
    const char* name;
    std::string signature;
    std::string version;
    std::optional<UpdateErrorKind> want;  // empty: installed
  };
  const Case cases[] = {
      {"good signature", signer.sign(release), "0.14.0", std::nullopt},
      {"signature of other bytes", signer.sign("other bytes"), "0.14.0",
       UpdateErrorKind::SignatureMismatch},
      {"signed by another key", impostor.sign(release), "0.14.0",
       UpdateErrorKind::SignatureMismatch},
      {"not newer", signer.sign(release), "0.13.0", UpdateErrorKind::NothingDownloaded},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's install from showing up in the next case's
    // check.
    TempDir dir;
    const auto target = dir / "lumivar_photographer";
    lumivar::testing::write_file(target, "old program");
    FakeReleaseHost host(release, c.signature, c.version);
    Updater updater({.endpoint = host.endpoint(),
                     .public_key = signer.public_key_config(),
                     .current_version = "0.13.0",
                     .install_target = target},
                    make_loopback_fetch_for_testing());
    const auto result = updater.download_and_install();
    if (!c.want) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(lumivar::testing::read_file(target), release) << c.name;
      EXPECT_TRUE(std::filesystem::status(target).permissions() ==
                  (std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_exec))
          << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.want) << c.name << ": " << result.error().message();
      EXPECT_EQ(lumivar::testing::read_file(target), "old program") << c.name;
      EXPECT_FALSE(updater.install().has_value()) << c.name;
    }
    // The temporary file next to the target must be gone after success and after every refusal.
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".update.tmp")) << c.name;
  }
}

// An empty endpoint and key give NotConfigured; the HTTPS fetch then refuses the fake host's
// plain-http endpoint as a Fetch error.
TEST(Updater, RefusesWithoutConfigurationAndOverPlainHttp) {
  TempDir dir;
  Updater unconfigured(
      {.endpoint = "", .public_key = "", .current_version = "0.13.0", .install_target = dir / "p"},
      make_https_fetch());
  ASSERT_FALSE(unconfigured.check().has_value());
  EXPECT_EQ(unconfigured.check().error().kind, UpdateErrorKind::NotConfigured);

  const TestSigner signer;
  FakeReleaseHost host("x", signer.sign("x"));
  Updater plain({.endpoint = host.endpoint(),
                 .public_key = signer.public_key_config(),
                 .current_version = "0.13.0",
                 .install_target = dir / "p"},
                make_https_fetch());
  const auto checked = plain.check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, UpdateErrorKind::Fetch);

  // The test fetch admits loopback URLs only as libcurl reads them: here "127.0.0.1:1" is a
  // login and the host is 127.0.0.2.
  const std::string port = host.endpoint().substr(std::string("http://127.0.0.1:").size());
  const auto tricked =
      make_loopback_fetch_for_testing()("http://127.0.0.1:1@127.0.0.2:" + port);
  ASSERT_FALSE(tricked.has_value());
  EXPECT_TRUE(tricked.error().starts_with("only https URLs are fetched")) << tricked.error();
  // The plain loopback endpoint is fetched, so the refusal above comes from the host check alone.
  EXPECT_TRUE(make_loopback_fetch_for_testing()(host.endpoint()).has_value());
}

}  // namespace
}  // namespace lumivar::updater
