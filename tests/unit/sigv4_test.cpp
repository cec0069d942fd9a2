// The request signer against the published Signature Version 4 examples for S3 (credentials
// AKIAIOSFODNN7EXAMPLE, bucket examplebucket, 24 May 2013), plus the encoding and ordering rules
// that a wrong signer gets wrong.
#include "app/auth.h"
#include "platform/s3/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace platform::s3;

namespace {

const Credentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr char kHost[] = "examplebucket.s3.amazonaws.com";

std::chrono::system_clock::time_point exampleTime() {
  return std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z
}

std::string header(const Params& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

std::string signatureOf(const Params& signedHeaders) {
  const std::string auth = header(signedHeaders, "Authorization");
  const auto at = auth.find("Signature=");
  return at == std::string::npos ? "" : auth.substr(at + 10);
}

}  // namespace

TEST(Sigv4Test, GetObjectExampleWithRange) {
  SigningRequest req{
      "GET", kHost, "/test.txt", {}, {{"Range", "bytes=0-9"}}, std::string(kEmptyPayloadHash)};
  const Params out = Sign(req, kCreds, Scope{}, exampleTime());
  EXPECT_EQ(header(out, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(header(out, "x-amz-content-sha256"), kEmptyPayloadHash);
  const std::string auth = header(out, "Authorization");
  EXPECT_NE(auth.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"),
            std::string::npos);
  EXPECT_NE(auth.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date"),
            std::string::npos);
  EXPECT_EQ(signatureOf(out), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  // The intermediate texts of the same example.
  req.headers.emplace_back("host", kHost);
  req.headers.emplace_back("x-amz-date", "20130524T000000Z");
  req.headers.emplace_back("x-amz-content-sha256", std::string(kEmptyPayloadHash));
  const std::string canonical = CanonicalRequest(req);
  EXPECT_EQ(canonical,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign("20130524T000000Z", Scope{}, "20130524", canonical),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(Sigv4Test, PutObjectExampleEncodesTheKeyAndSignsExtraHeaders) {
  const SigningRequest req{
      "PUT",
      kHost,
      EncodePath("/test$file.text"),
      {},
      {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
      HexSha256("Welcome to Amazon S3.")};
  EXPECT_EQ(req.path, "/test%24file.text");
  EXPECT_EQ(req.payloadHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  const Params out = Sign(req, kCreds, Scope{}, exampleTime());
  const std::string auth = header(out, "Authorization");
  const std::string list =
      "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class";
  EXPECT_NE(auth.find(list), std::string::npos);
  EXPECT_EQ(signatureOf(out), "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(Sigv4Test, BucketExamplesWithQueries) {
  struct Case {
    Params query;
    std::string signature;
  };
  const Case cases[] = {
      {{{"lifecycle", ""}}, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      // Given out of order: the signer sorts the query.
      {{{"prefix", "J"}, {"max-keys", "2"}},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    const SigningRequest req{"GET", kHost, "/", c.query, {}, std::string(kEmptyPayloadHash)};
    EXPECT_EQ(signatureOf(Sign(req, kCreds, Scope{}, exampleTime())), c.signature);
  }
}

TEST(Sigv4Test, PresignedGetExample) {
  const SigningRequest req{"GET", kHost, "/test.txt", {}, {}, ""};
  const std::string query = PresignQuery(req, kCreds, Scope{}, exampleTime(), 86400);
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Sigv4Test, PresignedResponseParametersAreEncodedAndSigned) {
  const SigningRequest plain{"GET", kHost, "/test.txt", {}, {}, ""};
  SigningRequest withDisposition = plain;
  withDisposition.query = {{"response-content-disposition", "attachment; filename=my file.txt"}};
  const std::string a = PresignQuery(plain, kCreds, Scope{}, exampleTime(), 86400);
  const std::string b = PresignQuery(withDisposition, kCreds, Scope{}, exampleTime(), 86400);
  EXPECT_NE(b.find("&response-content-disposition=attachment%3B%20filename%3Dmy%20file.txt"),
            std::string::npos);
  EXPECT_NE(a.substr(a.find("X-Amz-Signature=")), b.substr(b.find("X-Amz-Signature=")));
}

TEST(Sigv4Test, HeaderNamesThatPrefixOthersSortByNameAlone) {
  SigningRequest req{
      "PUT",
      "h",
      "/b/k",
      {{"partNumber", "1"}, {"uploadId", "u"}},
      {{"x-amz-copy-source-range", "bytes=0-9"}, {"X-Amz-Copy-Source", "/b/src"}, {"host", "h"}},
      std::string(kUnsignedPayload)};
  const std::string canonical = CanonicalRequest(req);
  EXPECT_NE(canonical.find("host:h\nx-amz-copy-source:/b/src\nx-amz-copy-source-range:bytes=0-9\n"
                           "\nhost;x-amz-copy-source;x-amz-copy-source-range\nUNSIGNED-PAYLOAD"),
            std::string::npos)
      << canonical;
  EXPECT_NE(canonical.find("\npartNumber=1&uploadId=u\n"), std::string::npos);
}

TEST(Sigv4Test, EncodingRules) {
  struct Case {
    std::string in;
    bool keepSlash;
    std::string out;
  };
  const Case cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b+c", false, "a%20b%2Bc"},
      {"a/b", false, "a%2Fb"},
      {"a/b", true, "a/b"},
      {"é", true, "%C3%A9"},
      {"*", false, "%2A"},
      {"=&?", false, "%3D%26%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.out) << c.in;
  EXPECT_EQ(EncodePath("bucket/dir/a b"), "/bucket/dir/a%20b");
  EXPECT_EQ(Base64Md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
}
