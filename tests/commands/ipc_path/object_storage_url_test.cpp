#include "commands/ipc_path/object_storage_url.h"

#include <gtest/gtest.h>

namespace lumivar::commands::ipc_path {
namespace {

// Every refusal carries this one message whatever its cause, so the checks compare it exactly.
constexpr const char* REFUSED = "URL is not an allowed S3 endpoint";

TEST(ValidateS3EndpointUrl, AcceptsOnlyS3EndpointHostsOverHttps) {
  struct Case {
    // The raw text given to the check. Nothing is trimmed, so a leading space alone makes a case
    // fail.
    std::string url;
    // Whether the URL passes with the local-endpoint flag off.
    bool passes;
  };
  const Case cases[] = {
      // Every endpoint form, with and without bucket labels (a bucket name may hold dots and
      // even an "s3" label of its own).
      {"https://s3.amazonaws.com/bucket/key", true},
      {"https://my.dotted.bucket.s3.amazonaws.com/key?X-Amz-Signature=abc", true},
      {"https://bucket.s3.eu-central-1.amazonaws.com/k", true},
      {"https://s3.dualstack.ap-southeast-2.amazonaws.com/b/k", true},
      {"https://bucket.s3-accelerate.amazonaws.com/k", true},
      {"https://bucket.s3-accelerate.dualstack.amazonaws.com/k", true},
      {"https://s3.us-gov-west-1.amazonaws.com/", true},
      {"https://s3.bucket.s3.us-east-1.amazonaws.com/", true},
      {"https://BUCKET.S3.AMAZONAWS.COM/k", true},
      {"https://bucket.s3.amazonaws.com:8443/k", true},
      // Other schemes and spellings under the domain.
      {"http://bucket.s3.amazonaws.com/k", false},
      {"https://bucket.s3.dualstack.amazonaws.com/k", false},
      {"https://bucket.s3-us-east-1.amazonaws.com/k", false},
      {"https://bucket.s3.us-east-1.vpce.amazonaws.com/k", false},
      {"https://amazonaws.com/k", false},
      {"https://.amazonaws.com/k", false},
      {"https://bucket..s3.amazonaws.com/k", false},
      {"https://bucket.s3.amazonaws.com./k", false},
      {"https://bucket.s3-website-us-east-1.amazonaws.com/k", false},
      {"https://s3.us-east-1a.amazonaws.com/k", false},
      {"https://s3.eu1.amazonaws.com/k", false},
      {"https://s3.amazonaws.com.evil.example/k", false},
      {"https://evil.example/s3.amazonaws.com", false},
      // Readings that differ between URL parsers, or hide the real host.
      {"https://evil.example\\@bucket.s3.amazonaws.com/k", false},
      {"https://bucket.s3.amazonaws.com\\@evil.example/k", false},
      {"https://user:pw@bucket.s3.amazonaws.com/k", false},
      {"https://bucket.s3.amazonaws.com@evil.example/k", false},
      {"https://bucket.s3.amazonaws%2ecom/k", false},
      {"https://bucket%2es3.amazonaws.com/k", false},
      {"https://b\xc3\xbc"
       "cket.s3.amazonaws.com/k",
       false},
      {"https://xn--bcket-kva.s3.amazonaws.com/k", true},
      {"https://[::1]/k", false},
      {std::string("https://bucket.s3.amazonaws.com\0.evil/k", 38), false},
      // Other schemes, and spellings that only some parsers read as an https host.
      {"ftp://bucket.s3.amazonaws.com/k", false},
      {"file:///etc/passwd", false},
      {"https:bucket.s3.amazonaws.com/k", false},
      {"https:/bucket.s3.amazonaws.com/k", false},
      {" https://bucket.s3.amazonaws.com/k", false},
      {"https://bucket.s3.amazonaws.com:99999/k", false},
      {"https://bucket.s3.amazonaws.com%40evil.example/k", false},
      {"https://bucket.s3.amazonaws.com\t.evil.example/k", false},
      {"https://bucket.s3.amazonaws.com\n/k", false},
      // Not URLs.
      {"not a url", false},
      {"https://", false},
      {"", false},
  };
  // Each case is checked both for pass or fail and, when refused, for the fixed message, so no
  // case can fail with some other error text.
  for (const auto& c : cases) {
    // The flag is off here, so every plain-http and loopback form in the table has to fail.
    const auto result = validate_s3_endpoint_url(c.url, false);
    EXPECT_EQ(result.has_value(), c.passes) << c.url;
    if (!result) {
      EXPECT_EQ(result.error(), REFUSED) << c.url;
    }
  }
}

TEST(ValidateS3EndpointUrl, LoopbackOnlyWhenAskedAndOnlyByHostName) {
  struct Case {
    std::string url;
    // Whether the URL passes with the flag on; every case must fail with it off.
    bool with_flag;
  };
  const Case cases[] = {
      {"http://localhost:9000/bucket/k", true},       {"https://127.0.0.1:9443/bucket/k", true},
      {"http://127.0.0.2:9000/bucket/k", false},      {"http://[::1]:9000/bucket/k", false},
      {"http://127.0.0.1:1@127.0.0.2:9000/k", false}, {"http://localhost/k", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_s3_endpoint_url(c.url, true).has_value(), c.with_flag) << c.url;
    EXPECT_FALSE(validate_s3_endpoint_url(c.url, false).has_value()) << c.url;
  }
  // The URL given back is the one the parser read, sent as it stands.
  EXPECT_EQ(validate_s3_endpoint_url("HTTPS://bucket.s3.amazonaws.com/a%20b?x=1", false).value(),
            "https://bucket.s3.amazonaws.com/a%20b?x=1");
}

}  // namespace
}  // namespace lumivar::commands::ipc_path
