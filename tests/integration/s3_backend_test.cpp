// The S3 backend and client against the S3 server the test scripts start (radosgw, as strict as
// real S3), in a bucket of its own that the suite creates and empties again.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/s3/client.h"
#include "shared/filestore/s3_file_backend.h"
#include "support/bytes.h"
#include "support/http_client.h"
#include "support/services.h"

using namespace orvalis;
namespace s3 = platform::s3;

namespace {

using orvalis::testing::PatternedBytes;

// Mebibyte in bytes; sizes below are built from it so that they land on either side of part sizes,
// e.g. 3 * kMiB + 123 is 3145851 bytes.
constexpr std::int64_t kMiB = 1024 * 1024;

// Connection settings of the test S3 server, read from the environment once per suite; any empty
// field makes SetUp fail every test.
struct S3Server {
  std::string endpoint;
  std::string accessKey;
  std::string secretKey;
};

// Gives an empty string for an unset variable, so callers only need to test for emptiness.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A stream of known bytes handed out in uneven pieces, as a network body arrives.
class PieceReader final : public ByteReader {
 public:
  // Holds a reference, not a copy: the string must outlive the reader, as each test's bytes are
  // declared before it.
  explicit PieceReader(const std::string& data) : data_(data) {}
  // Hands out at most 70001 bytes per call, fewer at the end, and 0 once everything is out; with n
  // of 1 MiB and 3 MiB + 123 bytes left, one call gives 70001, a count that is no multiple of any
  // power of two above one.
  ReadResult Read(char* buf, std::size_t n) override {
    // data_.size() - offset_ cannot wrap below zero because offset_ only grows by what was taken
    // and never passes the size.
    const std::size_t take = std::min({n, data_.size() - offset_, std::size_t{70001}});
    std::copy_n(data_.data() + offset_, take, buf);
    offset_ += take;
    return take;
  }

 private:
  const std::string& data_;
  // Bytes handed out so far.
  std::size_t offset_ = 0;
};

class S3BackendTest : public ::testing::Test {
 protected:
  // Makes one bucket for the whole suite; with a setting missing it returns before any client
  // exists, leaving client_ null so SetUp reports the reason in each test.
  static void SetUpTestSuite() {
    server_ = {env("OV_TEST_S3_ENDPOINT"), env("OV_TEST_S3_ACCESS_KEY"),
               env("OV_TEST_S3_SECRET_KEY")};
    if (server_.endpoint.empty() || server_.accessKey.empty() || server_.secretKey.empty()) {
      return;  // SetUp fails every test with the reason
    }
    // Bucket names must be lowercase without underscores, so underscores become hyphens and
    // letters are lowered; the name is then cut to 63 characters, the S3 limit.
    std::string name = orvalis::testing::UniqueName("ov-s3");
    for (auto& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
    bucket_ = name.substr(0, 63);
    auto client =
        s3::Client::New({server_.endpoint, server_.accessKey, server_.secretKey, false, ""});
    // An ASSERT in a static void function only returns from it; client_ then stays null and every
    // SetUp fails on that.
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
    // client_ is already set when this fails, so the null check in SetUp does not catch a missing
    // bucket; the tests themselves fail instead.
    auto made = client_->MakeBucket(bucket_);
    ASSERT_TRUE(made) << made.error().Text();
  }

  // S3 deletes only empty buckets, so every object is removed first; results are discarded so
  // teardown itself never fails.
  static void TearDownTestSuite() {
    if (client_ == nullptr) return;
    // An empty prefix lists the whole bucket; if listing fails, only the bucket removal is tried.
    if (auto all = client_->ListAll(bucket_, "")) {
      std::vector<std::string> keys;
      for (const auto& o : *all) keys.push_back(o.key);
      (void)client_->RemoveObjects(bucket_, keys);
    }
    (void)client_->RemoveBucket(bucket_);
    // Drops the suite's client before static destruction.
    client_.reset();
  }

  // The missing-settings message is reported per test, and each test gets a fresh backend rooted
  // at directory_ over the shared bucket.
  void SetUp() override {
    ASSERT_FALSE(server_.endpoint.empty() || server_.accessKey.empty() || server_.secretKey.empty())
        << "OV_TEST_S3_ENDPOINT, OV_TEST_S3_ACCESS_KEY and OV_TEST_S3_SECRET_KEY must name the "
           "test "
           "S3 server (scripts/test.sh sets them)";
    ASSERT_NE(client_, nullptr);
    backend_ = newBackend(directory_);
  }

  // Returns null after a failed expectation when the backend cannot be made; tests that pass
  // another directory get keys placed below that one.
  std::unique_ptr<S3FileBackend> newBackend(const std::string& directory) {
    auto b = NewS3FileBackend(
        {"s3", directory, server_.accessKey, server_.secretKey, bucket_, server_.endpoint, false});
    EXPECT_TRUE(b);
    return b ? std::move(*b) : nullptr;
  }

  // Full object keys under a bucket-relative prefix, which includes the backend's directory; empty
  // after a failed expectation when listing fails.
  std::vector<std::string> keysBelow(const std::string& prefix) {
    std::vector<std::string> keys;
    auto all = client_->ListAll(bucket_, prefix);
    EXPECT_TRUE(all) << all.error().Text();
    if (all) {
      for (const auto& o : *all) keys.push_back(o.key);
    }
    return keys;
  }

  // Fetches by full key through the client, bypassing the backend, so a test can check where the
  // backend put the bytes; the callback returns true to keep receiving.
  std::string objectBytes(const std::string& name) {
    std::string out;
    auto got = client_->GetObject(bucket_, name, [&out](const char* d, std::size_t n) {
      out.append(d, n);
      return true;
    });
    EXPECT_TRUE(got) << name << ": " << got.error().Text();
    return out;
  }

  // Goes through the backend, so key is relative to directory_: "f" lands at "node/files/f".
  void putPart(const std::string& key, const std::string& bytes) {
    StringReader r(bytes);
    auto done = backend_->WriteFile(key, r, static_cast<std::int64_t>(bytes.size()));
    ASSERT_TRUE(done) << key << ": " << done.error().text;
  }

  static S3Server server_;
  static std::unique_ptr<s3::Client> client_;  // one for the suite, like the server's backends
  static std::string bucket_;
  // Prefix of every backend_ key; tests spell out "node/files/..." when they read objects
  // directly.
  std::string directory_ = "node/files";
  std::unique_ptr<S3FileBackend> backend_;
};

// Definitions of the suite's static members, shared by all tests.
S3Server S3BackendTest::server_;
std::unique_ptr<s3::Client> S3BackendTest::client_;
std::string S3BackendTest::bucket_;

}  // namespace

TEST_F(S3BackendTest, PutGetStatCopyRemove) {
  const std::string bytes = PatternedBytes(3 * kMiB + 123, 1);
  PieceReader in(bytes);
  // The announced size matches, while the reader's 70001-byte pieces make the backend gather many
  // short reads.
  ASSERT_TRUE(backend_->WriteFile("f1", in, static_cast<std::int64_t>(bytes.size())));
  EXPECT_EQ(objectBytes("node/files/f1"), bytes);
  EXPECT_EQ(backend_->FileSize("f1").value(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_TRUE(backend_->FileExists("f1"));
  auto stream = backend_->ReadFile("f1");
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ(ReadWholeStream(**stream).value(), bytes);

  // Server-side copy through a temporary object that does not stay.
  const std::string other = PatternedBytes(200 * 1024, 2);
  PieceReader copyIn(other);
  ASSERT_TRUE(backend_->CopyFileFromReader("f2", copyIn, static_cast<std::int64_t>(other.size())));
  EXPECT_EQ(objectBytes("node/files/f2"), other);
  // The copy stages through a temporary object below tmp/; an empty listing there shows it was
  // removed afterwards.
  EXPECT_TRUE(keysBelow("node/files/tmp/").empty());

  ASSERT_TRUE(backend_->RemoveFile("f1"));
  EXPECT_FALSE(backend_->FileExists("f1"));
  EXPECT_TRUE(backend_->RemoveFile("f1"));  // a missing object is no failure for the store
  auto size = backend_->FileSize("f1");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, FileError::Kind::NotFound);
  auto missing = backend_->ReadFile("f1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileError::Kind::NotFound);

  // A stream shorter than the size it was announced with stores nothing.
  StringReader shortIn("only this");
  // 1000 bytes announced but only 9 arrive, so the write must fail and leave no object behind.
  EXPECT_FALSE(backend_->WriteFile("f3", shortIn, 1000));
  EXPECT_FALSE(backend_->FileExists("f3"));
  // Succeeds for any path, since S3 keeps no directory objects here to create.
  EXPECT_TRUE(backend_->CreateDirectory("anything/at/all"));
}

TEST_F(S3BackendTest, UnknownLengthGoesAsMultipartUpload) {
  const std::string big = PatternedBytes(19 * kMiB + 7, 3);  // three parts of 8 MiB and a tail
  PieceReader in(big);
  // A size of -1 marks the length as unknown; 19 MiB + 7 is 19922951 bytes.
  auto written = backend_->WriteFile("big", in, -1);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(backend_->FileSize("big").value(), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(objectBytes("node/files/big"), big);

  StringReader small("a few bytes");
  ASSERT_TRUE(backend_->WriteFile("small", small, -1));
  EXPECT_EQ(objectBytes("node/files/small"), "a few bytes");
  StringReader empty("");
  // An empty stream of unknown length still stores an object, of size 0.
  ASSERT_TRUE(backend_->WriteFile("empty", empty, -1));
  EXPECT_EQ(backend_->FileSize("empty").value(), 0);
}

TEST_F(S3BackendTest, ComposeJoinsPartsIntoTheFileAndRemovesThem) {
  // Parts are staged as "/tmp/<id>/<id>-part-NN" and compose joins them, in part order, into the
  // object named by the ID.
  const std::string id = "c0ffee00c0ffee00c0ffee00c0ffee00";
  // A 5 MiB first part meets the S3 minimum for every part but the last; the next test shows what
  // a smaller one does.
  const std::string first = PatternedBytes(5 * kMiB, 4);
  putPart("/tmp/" + id + "/" + id + "-part-00", first);
  putPart("/tmp/" + id + "/" + id + "-part-01", "0123456789");
  // Another upload whose ID begins with this one keeps its parts.
  putPart("/tmp/" + id + "x/" + id + "x-part-00", "not mine");

  auto composed = backend_->ComposeFile(id);
  ASSERT_TRUE(composed) << composed.error().text;
  EXPECT_EQ(backend_->FileSize(id).value(), 5 * kMiB + 10);
  const std::string all = objectBytes("node/files/" + id);
  EXPECT_EQ(all.substr(0, 64), first.substr(0, 64));
  EXPECT_EQ(all.substr(all.size() - 10), "0123456789");
  // Only this upload's directory is emptied: the trailing slash keeps the "x" upload's prefix
  // apart, and its single part survives.
  EXPECT_TRUE(keysBelow("node/files/tmp/" + id + "/").empty());
  EXPECT_EQ(keysBelow("node/files/tmp/" + id + "x/").size(), 1u);
}

// A 4-byte first part is under the minimum, so the store refuses with EntityTooSmall and compose
// keeps both staged parts.
TEST_F(S3BackendTest, ComposeWithASmallFirstPartFailsAndKeepsTheParts) {
  const std::string id = "5ma11f1r57";
  putPart("/tmp/" + id + "/" + id + "-part-00", "tiny");
  putPart("/tmp/" + id + "/" + id + "-part-01", "tail");
  auto composed = backend_->ComposeFile(id);
  ASSERT_FALSE(composed);
  EXPECT_NE(composed.error().text.find("EntityTooSmall"), std::string::npos)
      << composed.error().text;
  EXPECT_EQ(keysBelow("node/files/tmp/" + id + "/").size(), 2u);
  EXPECT_FALSE(backend_->FileExists(id));

  // An ID without staged parts fails, and so does one that climbs out with "..".
  auto none = backend_->ComposeFile("n0part5");
  ASSERT_FALSE(none);
  EXPECT_FALSE(backend_->ComposeFile("../escape"));
}

// Keys land under node/files/list/; "listing-not-below" shares the text "list" but not "list/", so
// no listing below includes it.
TEST_F(S3BackendTest, ListingFollowsContinuations) {
  for (int i = 0; i < 5; ++i) putPart("list/" + std::to_string(i), "x");
  putPart("listing-not-below", "x");
  // Two keys per page splits the five keys over three pages; the first page says it is truncated.
  auto page = client_->ListObjectsV2(bucket_, "node/files/list/", "", 2);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->objects.size(), 2u);
  EXPECT_TRUE(page->truncated);
  // ListAll follows the continuation tokens at two per page and gathers all five in key order, so
  // index 4 is ".../4".
  auto all = client_->ListAll(bucket_, "node/files/list/", 2);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[4].key, "node/files/list/4");

  std::vector<std::string> keys;
  for (const auto& o : *all) keys.push_back(o.key);
  // A key that never existed: deleting a missing key counts as success in S3, so the failure list
  // stays empty.
  keys.push_back("node/files/list/never-was");
  auto failures = client_->RemoveObjects(bucket_, keys);
  ASSERT_TRUE(failures) << failures.error().Text();
  EXPECT_TRUE(failures->empty());
  EXPECT_TRUE(keysBelow("node/files/list/").empty());
}

// ServeFile sends no bytes itself; it answers 307 with a presigned address into the bucket.
TEST_F(S3BackendTest, ServeFileRedirectsToAPresignedAddress) {
  const std::string bytes = "presigned body";
  putPart("served", bytes);
  // Quotes, a star, apostrophes and percent signs of the downloads' form survive the signing.
  const std::string disposition =
      "attachment; filename=\"my file, _.txt\"; filename*=UTF-8''my%20file%2C%20%C3%BC.txt";
  auto r = platform::http::Request::Make("GET", "/api/files/download/served").value();
  platform::http::Response w;
  ASSERT_TRUE(backend_->ServeFile("served", disposition, r, w));
  EXPECT_EQ(w.Status(), 307);
  const std::string location(w.Header().Value("Location"));
  EXPECT_TRUE(
      location.starts_with("http://" + server_.endpoint + "/" + bucket_ + "/node/files/served?"))
      << location;
  // The signed address is valid for 86400 seconds, one day.
  EXPECT_NE(location.find("X-Amz-Expires=86400"), std::string::npos);
  // The disposition is percent-encoded once more inside the query, so its own percent signs appear
  // as %25.
  EXPECT_NE(location.find("response-content-disposition=attachment%3B%20filename%3D%22my%20file%2C"
                          "%20_.txt%22%3B%20filename%2A%3DUTF-8%27%27my%2520file%252C%2520%25C3"
                          "%25BC.txt"),
            std::string::npos)
      << location;

  // Any plain HTTP client can follow it, without credentials.
  const auto colon = server_.endpoint.rfind(':');
  // The endpoint is host:port; the last colon splits them, which also holds for a bracketed IPv6
  // host.
  orvalis::testing::HttpClient http(
      static_cast<std::uint16_t>(std::stoi(server_.endpoint.substr(colon + 1))),
      server_.endpoint.substr(0, colon));
  const std::string target = location.substr(location.find('/', std::string("http://").size()));
  const auto got = http.Get(target);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, bytes);
  // The store answers with the signed response-content-disposition as the header, byte for byte.
  EXPECT_EQ(got.Header("Content-Disposition"), disposition);

  // A tampered address is refused by the store.
  std::string tampered = target;
  // Replaces exactly the 16 characters "filename%3D%22my" with "filename%3D%22xx", so the query no
  // longer matches its signature.
  tampered.replace(tampered.find("filename%3D%22my"), 16, "filename%3D%22xx");
  EXPECT_EQ(http.Get(tampered).status, 403);
}

TEST_F(S3BackendTest, KeysStayInsideTheirPrefix) {
  // Parent steps that climb out, an empty key and a bare ".." are all refused as Invalid.
  for (const std::string key : {"../escape", "a/../../escape", "", ".."}) {
    StringReader r("x");
    auto done = backend_->WriteFile(key, r, 1);
    ASSERT_FALSE(done) << key;
    EXPECT_EQ(done.error().kind, FileError::Kind::Invalid) << key;
    EXPECT_FALSE(backend_->FileExists(key));
  }
  // Neither a sibling of node/files nor the bucket root received an object.
  EXPECT_TRUE(keysBelow("node/escape").empty());
  EXPECT_TRUE(keysBelow("escape").empty());

  // Without a Directory a leading "/" means nothing, so staged parts are found by compose.
  auto bare = newBackend("");
  ASSERT_TRUE(bare);
  // With an empty directory the leading slash is dropped rather than kept in the key.
  EXPECT_EQ(bare->ObjectName("/tmp/u/u-part-00").value(), "tmp/u/u-part-00");
  StringReader part("only part");
  ASSERT_TRUE(bare->WriteFile("/tmp/bareid/bareid-part-00", part, 9));
  // A lone staged part is also the last part, so its 9 bytes meet no size minimum.
  ASSERT_TRUE(bare->ComposeFile("bareid"));
  EXPECT_EQ(objectBytes("bareid"), "only part");
}

TEST_F(S3BackendTest, AppendFileAddsToTheObject) {
  StringReader first("start");
  ASSERT_TRUE(backend_->AppendFile(first, "appended"));  // created when missing
  EXPECT_EQ(objectBytes("node/files/appended"), "start");

  const std::string head = PatternedBytes(5 * kMiB, 9);
  // Replaces the object with 5 MiB; the append then gives 5 MiB + 5 bytes ending in "-more".
  putPart("appended", head);
  StringReader more("-more");
  ASSERT_TRUE(backend_->AppendFile(more, "appended"));
  EXPECT_EQ(backend_->FileSize("appended").value(), 5 * kMiB + 5);
  EXPECT_EQ(objectBytes("node/files/appended").substr(5 * kMiB), "-more");
}

TEST_F(S3BackendTest, OneBackendServesManyThreadsAndAbandonedReads) {
  const std::string shared = PatternedBytes(4 * kMiB, 11);
  putPart("shared", shared);
  // Threads count failures here instead of asserting; the total is checked once after all joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads each write, read back, half-read the shared object and remove five keys of
    // their own.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        // Sizes and patterns differ per thread and round: thread 3, round 2 writes 65536 + 302 =
        // 65838 bytes with pattern 5.
        const std::string bytes =
            PatternedBytes(64 * 1024 + static_cast<std::size_t>(t * 100 + i), t + i);
        StringReader in(bytes);
        if (!backend_->WriteFile(key, in, static_cast<std::int64_t>(bytes.size()))) ++failures;
        auto back = backend_->ReadFile(key);
        if (!back || ReadWholeStream(**back).value_or("") != bytes) ++failures;
        // A download dropped after its first block leaves the client usable.
        auto partial = backend_->ReadFile("shared");
        std::string head(1000, '\0');
        // Reads 1000 of the 4 MiB; a Read returning 0 counts as a failure, and reset then drops
        // the stream mid-body.
        if (!partial || !(*partial)->Read(head.data(), head.size())) ++failures;
        if (partial) partial->reset();
        if (!backend_->RemoveFile(key)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // After every abandoned read the shared object still reads whole and unchanged.
  auto whole = backend_->ReadFile("shared");
  ASSERT_TRUE(whole);
  EXPECT_EQ(ReadWholeStream(**whole).value(), shared);
}

TEST(S3ClientTest, EndpointMustBeAHostWithOptionalPort) {
  struct Case {
    std::string endpoint;
    bool ok;
  };
  // Only a host with an optional numeric port is taken: a scheme, path, user part, non-numeric
  // port, a port above 65535 or an empty endpoint are refused.
  const Case cases[] = {
      {"127.0.0.1:9000", true},
      {"s3.example.com", true},
      {"[::1]:9000", true},
      {"http://127.0.0.1:9000", false},
      {"host/path", false},
      {"host:port", false},
      {"host:70000", false},
      {"user@host", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(s3::Client::New({c.endpoint, "k", "s", false, ""})), c.ok)
        << c.endpoint;
  }
}

TEST(S3DiagnosticsTest, DurationsReadLikeTheLogLines) {
  using namespace std::chrono_literals;
  // Larger units split into parts and trailing zeros go: 90s gives "1m30s", 323706050ns gives
  // "323.70605ms".
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {12us, "12\u00b5s"},
      {1500us, "1.5ms"},
      {323706050ns, "323.70605ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3723s, "1h2m3s"},
      {-2s, "-2s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

// A process killed inside a multipart upload leaves the upload open, holding its parts' bytes
// in the bucket for good: old ones under the node's prefix are aborted, others are left.
TEST_F(S3BackendTest, RemoveAbandonedAbortsOldUploadsBelowItsPrefixOnly) {
  // ObjectName maps a backend key to its full key under node/files/.
  const std::string inside = backend_->ObjectName("abandoned-upload").value();
  const std::string outside = "elsewhere/abandoned-upload";
  auto a = client_->CreateMultipartUpload(bucket_, inside);
  auto b = client_->CreateMultipartUpload(bucket_, outside);
  ASSERT_TRUE(a && b);
  const std::string bytes = orvalis::testing::PatternedBytes(kMiB, 7);
  StringReader part(bytes);
  ASSERT_TRUE(client_->UploadPart(bucket_, inside, *a, 1,
                                  [&part](char* buf, std::size_t n) { return part.Read(buf, n); },
                                  static_cast<std::int64_t>(bytes.size())));

  EXPECT_EQ(backend_->RemoveAbandoned(std::chrono::hours(1)), 0u);  // too young to be abandoned
  // A zero age counts every upload as old, yet only the one below the node's prefix is aborted.
  EXPECT_EQ(backend_->RemoveAbandoned(std::chrono::seconds(0)), 1u);

  // The outside upload is the only one left, and it is aborted by hand since teardown only removes
  // objects.
  auto left = client_->ListPendingUploads(bucket_, "");
  ASSERT_TRUE(left) << left.error().Text();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().key, outside);
  (void)client_->AbortMultipartUpload(bucket_, outside, *b);
}

// A compose cut short by a kill leaves its multipart upload open: the sweep aborts it once the
// grace is past and nothing writes its object, without waiting for the long window; an upload
// into an object still being written stays.
TEST_F(S3BackendTest, AbortIdleWritesTakesOnlyUploadsNothingWrites) {
  const std::string idle = backend_->ObjectName("idle-compose").value();
  const std::string busy = backend_->ObjectName("busy-compose").value();
  auto a = client_->CreateMultipartUpload(bucket_, idle);
  auto b = client_->CreateMultipartUpload(bucket_, busy);
  ASSERT_TRUE(a && b);
  std::vector<std::string> asked;
  // Records each key asked about; true marks the upload as one nothing writes, which may be
  // aborted.
  const auto onlyIdle = [&asked](std::string_view key) {
    asked.emplace_back(key);
    return key == "idle-compose";
  };
  // Within the grace no upload qualifies, and the predicate is never even asked.
  EXPECT_EQ(backend_->AbortIdleWrites(std::chrono::hours(1), onlyIdle), 0u) << "within the grace";
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(backend_->AbortIdleWrites(std::chrono::seconds(0), onlyIdle), 1u);
  // The predicate gets keys without "node/files/", relative to the node's directory.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "busy-compose"), asked.end())
      << "the keys are asked about relative to the node";

  auto left = client_->ListPendingUploads(bucket_, "");
  ASSERT_TRUE(left) << left.error().Text();
  std::vector<std::string> keys;
  for (const auto& u : *left) keys.push_back(u.key);
  // The idle upload is gone and the busy one stays; it is aborted by hand afterwards.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), idle), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), busy), 1);
  (void)client_->AbortMultipartUpload(bucket_, busy, *b);
}
