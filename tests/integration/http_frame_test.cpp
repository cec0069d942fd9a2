// The HTTP frame over real sockets on 127.0.0.1: the route tree of InitAPI with a temporary
// front-end, the static-file service (containment, ranges, conditional requests), the handler
// answer forms and body decoding through test routes, streamed bodies, limits, and TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/handlers.h"
#include "app/app.h"
#include "support/bytes.h"
#include "support/http_client.h"
#include "support/raw_conn.h"
#include "support/temp_dir.h"

namespace {

using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;
using platform::http::Request;
using platform::http::Response;

// The front-end index. Tests compare bodies against it to tell a fallback to the index from a real
// file.
constexpr const char* kIndex = "<!doctype html><title>ov</title>";
// Written outside the served directory. Any answer that contains it means a path got out of the
// front-end.
constexpr const char* kSecret = "top secret bytes";

// Creates the parent directories first. Binary mode keeps bytes such as \0 and \r\n unchanged.
void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Test routes that use the handler conventions the areas use.
void addTestRoutes(platform::http::Router& root) {
  auto t = root.PathPrefix("/test");
  // DecodeBody fills id and flag, and returns an error that ErrorResponse turns into the answer.
  // The extra "html" field is there to check that <, & and > come out escaped.
  t->Post("/decode", [](Request& r) {
    std::string id;
    bool flag = false;
    if (auto err = orvalis::DecodeBody(r, [&](orvalis::FieldReader& f) {
          f.Text("id", id);
          f.Bool("flag", flag);
        })) {
      return orvalis::ErrorResponse(*err);
    }
    return orvalis::JsonResponse(boost::json::object{{"id", id}, {"flag", flag}, {"html", "<&>"}});
  });
  t->Get("/error", [](Request&) {
    return orvalis::ErrorResponse(orvalis::AppError{"File not found", 404});
  });
  // An empty array comes out as "[]\n", while nullptr below gives "null\n".
  t->Get("/empty-list", [](Request&) { return orvalis::JsonResponse(boost::json::array{}); });
  t->Get("/absent-list", [](Request&) { return orvalis::JsonResponse(nullptr); });
  t->Get("/empty", [](Request&) { return orvalis::EmptyResponse(); });
  t->Get("/remote", [](Request& r) {
    Response res;
    res.SetBody(r.RemoteAddr());
    return res;
  });
  t->Post("/echo", [](Request& r) {
    Response res;
    res.SetBody(std::string(r.Body().Text()));
    return res;
  });
  // Sends a 4-byte signature and then kb blocks of 1024 bytes, so the body is 4 + 1024·kb bytes
  // long. For kb = 1000 that is 1,024,004 bytes. HEAD is allowed here so the tests can check that
  // no body follows.
  t->Handle("/stream/{kb}",
            [](Request& r) {
              const auto kb = std::stoul(std::string(r.Var("kb")));
              Response res;
              res.SetStream([kb](platform::http::BodyWriter& w) {
                w.Write("PK\x03\x04");  // sniffed as a zip archive: no Content-Type is set
                const std::string block(1024, 'z');
                for (std::size_t i = 0; i < kb; ++i) {
                  // A false return ends the loop, so the writer stops once the connection can take
                  // no more.
                  if (!w.Write(block)) {
                    return;
                  }
                }
              });
              return res;
            },
            {"GET", "HEAD"});
  // Sets a header before the stream starts, so a test can see whether the stream's headers went
  // out before the failure.
  t->Get("/stream-fails/{kb}", [](Request& r) {
    const auto kb = std::stoul(std::string(r.Var("kb")));
    Response res;
    res.Header().Set("Content-Disposition", "attachment; filename=x.zip");
    // Write results are ignored and the lambda always throws after kb KiB; whether headers were
    // already sent depends on kb.
    res.SetStream([kb](platform::http::BodyWriter& w) {
      const std::string block(1024, 'z');
      for (std::size_t i = 0; i < kb; ++i) {
        w.Write(block);
      }
      throw std::runtime_error("disk gone");
    });
    return res;
  });
  // Writes kb KiB, then fails with an answer of its own.
  t->Get("/stream-refused/{kb}", [](Request& r) {
    const auto kb = std::stoul(std::string(r.Var("kb")));
    Response res;
    res.Header().Set("Content-Disposition", "attachment; filename=x.json");
    // Like stream-fails, but the failure carries its own 404 answer instead of throwing.
    res.SetStream([kb](platform::http::BodyWriter& w) {
      const std::string block(1024, 'z');
      for (std::size_t i = 0; i < kb; ++i) {
        w.Write(block);
      }
      w.Fail(Response::Error(404, "gone away"));
    });
    return res;
  });
  t->Get("/throws", [](Request&) -> Response { throw std::runtime_error("boom"); });
}

// Each test gets its own temporary tree, front-end files and server on a free port.
class HttpFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served directory is two levels down, so the secret copies written above it sit one and
    // two levels out of reach.
    dist_ = dir_.path() / "frontend" / "dist";
    writeFile(dist_ / "index.html", kIndex);
    writeFile(dist_ / "app.js", "console.log(1);\n");
    writeFile(dist_ / "blob", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
    writeFile(dist_ / "sub" / "a.txt", "a");
    writeFile(dist_ / "withindex" / "index.html", "<p>inner</p>");
    // One secret sits just above dist and one at the top of the temporary tree, as targets for the
    // escape attempts.
    writeFile(dir_.path() / "frontend" / "secret", kSecret);
    writeFile(dir_.path() / "secret", kSecret);

    app_.Server = orvalis::NewServer();
    app_.Server.FrontendDir = dist_.string();
    addTestRoutes(*app_.Server.Router);
    orvalis::InitAPI(app_);
    // Port 0 lets the system choose a free port, which Port() then reports to the client.
    auto server = app_.Server.Launch("127.0.0.1:0");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    client_ = std::make_unique<HttpClient>(server_->Port());
  }

  // Plain GET on the fixture's client, which keeps its connection between calls.
  HttpResponse get(const std::string& target, const orvalis::testing::HeaderList& h = {}) {
    return client_->Get(target, h);
  }

  orvalis::testing::TempDir dir_{"ov-http"};
  std::filesystem::path dist_;
  orvalis::App app_;
  // The running server; Launch returns it owned by this pointer.
  std::unique_ptr<platform::http::HttpServer> server_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpFrameTest, FrontEndAnswersRootClientRoutesAndUnknownApiPaths) {
  for (const char* target :
       {"/", "/some/client/route", "/api/unknown/thing", "/api", "/api/files/nothing-here?x=1"}) {
    const auto res = get(target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, kIndex) << target;
    EXPECT_EQ(res.Header("Cache-Control"), "no-cache") << target;
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8") << target;
  }
  // The exact path "/" answers any method with the index.
  const auto post = client_->Post("/", "x");
  EXPECT_EQ(post.status, 200);  // exact "/" takes every method
  // HEAD reports the index's length in Content-Length but sends no body.
  const auto head = client_->Send("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(std::string(kIndex).size()));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpFrameTest, IndexIsAStaticFile) {
  const auto first = get("/");
  const auto lastModified = first.Header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  // A different client route serves the same index file, so that file's Last-Modified makes it
  // answer 304.
  const auto notModified = get("/anything", {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
  EXPECT_EQ(notModified.Header("Cache-Control"), "no-cache");
  // A date before the file was written gives the whole file again.
  const auto older = get("/", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(older.status, 200);
  // Bytes 0 to 8 inclusive, nine bytes: "<!doctype".
  const auto ranged = get("/", {{"Range", "bytes=0-8"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "<!doctype");

  // With the index gone, client routes get a plain-text 404 instead.
  std::filesystem::remove(dist_ / "index.html");
  const auto missing = get("/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(HttpFrameTest, StaticServesFilesBelowTheFrontEnd) {
  const auto js = get("/static/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1);\n");
  // Unlike the index, static files carry no Cache-Control and accept ranges.
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(js.HasHeader("Cache-Control"));

  // "blob" has no extension, so its type comes from its PNG signature bytes.
  EXPECT_EQ(get("/static/blob").Header("Content-Type"), "image/png");  // sniffed
  EXPECT_EQ(get("/static/nope.js").status, 404);

  EXPECT_EQ(get("/static/sub/a.txt").body, "a");
  // A file path with a trailing slash is redirected rather than served.
  EXPECT_EQ(get("/static/app.js/").status, 301);
  // Files only: no listing and no index of a directory, the root's included.
  for (const char* dir : {"/static/sub", "/static/sub/", "/static/withindex/", "/static/",
                          "/static"}) {
    const auto res = get(dir);
    EXPECT_EQ(res.status, 404) << dir;
    EXPECT_EQ(res.body.find("a.txt"), std::string::npos) << dir;
    EXPECT_EQ(res.body.find("inner"), std::string::npos) << dir;
  }
  // The prefix ends at a segment boundary: this is the front-end's index, not a file.
  const auto beside = get("/staticsub/a.txt");
  EXPECT_EQ(beside.status, 200);
  EXPECT_EQ(beside.body, kIndex);
}

TEST_F(HttpFrameTest, StaticNeverLeavesTheFrontEndDirectory) {
  const std::string absolute = (dir_.path() / "secret").string();
  // Traversals spelled with raw and percent-encoded dots, encoded slashes and a backslash, a NUL
  // byte, and absolute paths with one, none or two leading slashes.
  const std::vector<std::string> targets = {"/static/../secret",
                                            "/static/%2e%2e/secret",
                                            "/static/..%2fsecret",
                                            "/static/%2e%2e%2fsecret",
                                            "/static/sub/../../secret",
                                            "/static/..%2f..%2fsecret",
                                            "/static/%2E%2E/%2E%2E/secret",
                                            "/static/..%5csecret",
                                            "/static/%00/../secret",
                                            "/static/" + absolute,
                                            "/static/" + absolute.substr(1),
                                            "/static//" + absolute};
  for (const auto& target : targets) {
    const auto res = get(target);
    // Either a refusal or a miss is accepted, as long as no secret bytes come back.
    EXPECT_TRUE(res.status == 400 || res.status == 404) << target << " " << res.status;
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << target;
  }
}

TEST_F(HttpFrameTest, RangesAndConditionalRequests) {
  writeFile(dist_ / "digits.txt", "0123456789");
  // Inclusive range: bytes 2, 3 and 4 of "0123456789", with the total size 10 after the slash.
  const auto one = get("/static/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(one.Header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(one.Header("Content-Length"), "3");

  // A suffix range takes the last three bytes.
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=-3"}}).body, "789");

  const auto multi = get("/static/digits.txt", {{"Range", "bytes=0-1,8-"}});
  EXPECT_EQ(multi.status, 206);
  const auto type = multi.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const auto boundary = type.substr(type.find('=') + 1);
  // Each part has its own Content-Range and Content-Type, and the closing boundary ends with "--".
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            boundary +
                            "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n89\r\n--" +
                            boundary + "--\r\n");
  // The length is known before sending, so the multipart body is framed with Content-Length.
  EXPECT_EQ(multi.Header("Content-Length"), std::to_string(multi.body.size()));

  // A start past the end cannot be met: 416, with "*" and the real size in Content-Range.
  const auto miss = get("/static/digits.txt", {{"Range", "bytes=20-30"}});
  EXPECT_EQ(miss.status, 416);
  EXPECT_EQ(miss.Header("Content-Range"), "bytes */10");
  // A range whose end comes before its start is also unsatisfiable.
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=9-1"}}).status, 416);
  // Overlaps adding up to more than the file: the file once.
  const auto overlap = get("/static/digits.txt", {{"Range", "bytes=0-9,0-9"}});
  EXPECT_EQ(overlap.status, 200);
  EXPECT_EQ(overlap.body, "0123456789");
  // Sixteen ranges are answered as ranges; more, however small, get the file once.
  const auto ranges = [](int n) {
    // Builds n one-byte ranges, range i covering byte i % 10. ranges(3) is "bytes=0-0,1-1,2-2",
    // and from the eleventh range on the bytes repeat.
    std::string spec = "bytes=0-0";
    for (int i = 1; i < n; ++i) {
      const std::string digit = std::to_string(i % 10);
      spec += ',';
      spec += digit;
      spec += '-';
      spec += digit;
    }
    return spec;
  };
  // Nine single-byte ranges come back as a multipart answer.
  EXPECT_EQ(get("/static/digits.txt", {{"Range", ranges(9)}}).status, 206);
  const auto many = get("/static/digits.txt", {{"Range", ranges(17)}});
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(many.body, "0123456789");

  const auto lastModified = get("/static/digits.txt").Header("Last-Modified");
  // The file's own Last-Modified date makes the answer 304.
  EXPECT_EQ(get("/static/digits.txt", {{"If-Modified-Since", lastModified}}).status, 304);
  // The file was changed after the epoch, so the precondition fails with 412.
  EXPECT_EQ(
      get("/static/digits.txt", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status,
      412);
  // If-Range: an old date sends the whole file instead of the range.
  const auto stale = get("/static/digits.txt",
                         {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  // The If-Range date does not match, so the range is ignored and all 10 bytes come back.
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), 10u);
  // A matching If-Range date keeps the range.
  const auto fresh =
      get("/static/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", lastModified}});
  EXPECT_EQ(fresh.status, 206);
}

TEST_F(HttpFrameTest, LargeFileArrivesWhole) {
  // 5 MiB (5,242,880 bytes) of repeating letters, so that a lost or misplaced piece changes the
  // content.
  std::string big(5u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  writeFile(dist_ / "big.bin", big);
  const auto res = get("/static/big.bin");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body == big);
  // From byte 5,000,000 to the end: 242,880 bytes.
  const auto tail = get("/static/big.bin", {{"Range", "bytes=5000000-"}});
  EXPECT_TRUE(tail.body == big.substr(5000000));
}

TEST_F(HttpFrameTest, MethodNotAllowedHasAnEmptyBody) {
  // /test/empty only takes GET, so POST is refused with an empty body.
  const auto res = client_->Post("/test/empty", "");
  EXPECT_EQ(res.status, 405);
  EXPECT_TRUE(res.body.empty());
  EXPECT_FALSE(res.HasHeader("Cache-Control"));
}

TEST_F(HttpFrameTest, AnswerForms) {
  const auto err = get("/test/error");
  // The error text is followed by a newline and served as plain text marked nosniff.
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.body, "File not found\n");
  EXPECT_EQ(err.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err.Header("X-Content-Type-Options"), "nosniff");

  const auto list = get("/test/empty-list");
  EXPECT_EQ(list.status, 200);
  // JSON answers also go out as text/plain; charset=utf-8, followed by a newline.
  EXPECT_EQ(list.body, "[]\n");
  EXPECT_EQ(list.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get("/test/absent-list").body, "null\n");

  const auto empty = get("/test/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.empty());
  // An empty answer sets Content-Length 0 and no Content-Type.
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  EXPECT_FALSE(empty.HasHeader("Content-Type"));
  EXPECT_EQ(get("/test/remote").body, "127.0.0.1");
}

// Every answer form carries the two protective headers, set once where answers are framed.
TEST_F(HttpFrameTest, EveryAnswerForbidsSniffingAndFraming) {
  // One answer of each kind: index, client route, error, empty, stream, 405, exception (500) and
  // echo. The index i names the failing one.
  const std::vector<HttpResponse> answers{
      get("/"),           get("/app.js"),       get("/test/error"), get("/test/empty"),
      get("/test/stream/1"), client_->Post("/test/empty", ""), get("/test/throws"),
      client_->Post("/test/echo", "x")};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].Header("X-Content-Type-Options"), "nosniff") << i;
    EXPECT_EQ(answers[i].Header("X-Frame-Options"), "DENY") << i;
  }
}

TEST_F(HttpFrameTest, BodyDecoding) {
  // Keys match whatever their case, and text after the first JSON value is ignored.
  for (const char* body : {R"({"id":"x","flag":true})", R"({"ID":"x","FLAG":true})",
                           R"({"Id":"x","Flag":true} and more)"}) {
    const auto res = client_->Post("/test/decode", body);
    EXPECT_EQ(res.status, 200) << body;
    EXPECT_EQ(res.body, R"({"id":"x","flag":true,"html":"\u003c\u0026\u003e"})"
                        "\n")
        << body;
  }
  // An empty body, broken JSON, a wrong value type and a non-object are all refused with the same
  // text.
  for (const char* body : {"", "{", R"({"id":5})", "[1]"}) {
    const auto res = client_->Post("/test/decode", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "Bad request\n") << body;
  }
  // The decoder's own limits: 32 levels and 50000 values pass, one more of either does not.
  const auto nested = [](int depth) {
    // The outer object is one level and the brackets add depth − 1. nested(32) has 31 nested
    // arrays, 32 levels in all.
    return R"({"id":"x","deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  // wide(10) builds the list "0,0,0,0,0" (values − 5 zeros), with the other values coming from the
  // object around it.
  const auto wide = [](int values) {  // the object, its two keys and the list take six
    std::string list = "0";
    for (int i = 0; i < values - 6; ++i) {
      list += ",0";
    }
    return R"({"id":"x","many":[)" + list + "]}";
  };
  struct Case {
    std::string body;
    int status;
  };
  // The last case puts brackets and commas inside a string, where they count toward neither limit.
  for (const auto& c : {Case{nested(32), 200}, Case{nested(33), 400}, Case{wide(50000), 200},
                        Case{wide(50001), 400}, Case{R"({"id":"[[[[,,,,"})", 200}}) {
    const auto res = client_->Post("/test/decode", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 40) << " (" << c.body.size() << ")";
  }
}

TEST_F(HttpFrameTest, StreamedBodies) {
  // A 1028-byte stream is framed with Content-Length, its type taken from the zip signature.
  const auto small = get("/test/stream/1");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body.size(), 4u + 1024);
  EXPECT_EQ(small.Header("Content-Type"), "application/zip");
  EXPECT_EQ(small.Header("Content-Length"), std::to_string(small.body.size()));

  const auto large = get("/test/stream/1000");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), 4u + 1024 * 1000);
  // The 1,024,004-byte stream is sent chunked instead.
  EXPECT_EQ(large.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(large.Header("Content-Type"), "application/zip");
  EXPECT_EQ(large.body.substr(0, 4), "PK\x03\x04");
  // The connection is still good for the next request.
  EXPECT_EQ(get("/test/empty").status, 200);

  // HEAD on the streamed route gives the status without a body.
  const auto head = client_->Send("HEAD", "/test/stream/1000");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpFrameTest, FailedStreamIsNeverPassedOffAsComplete) {
  // With kb = 0 the throw comes before any byte is written, so the answer becomes a 500 without
  // the stream's header.
  const auto early = get("/test/stream-fails/0");
  EXPECT_EQ(early.status, 500);
  EXPECT_FALSE(early.HasHeader("Content-Disposition"));
  // After 300 KiB the headers are already out. Status 0 means the client got no complete answer,
  // because the connection was cut.
  const auto late = get("/test/stream-fails/300");
  EXPECT_EQ(late.status, 0) << "a cut-off body must not read as a whole answer";
  EXPECT_EQ(get("/test/empty").status, 200);  // a new connection serves on
}

TEST_F(HttpFrameTest, StreamFailingWithItsOwnAnswer) {
  // Nothing sent yet, even with bytes written below a chunk: the answer replaces the stream,
  // without the stream's headers.
  for (const char* kb : {"0", "10"}) {
    // At 0 and 10 KiB nothing has gone out yet, so the 404 takes the stream's place.
    const auto early = get(std::string("/test/stream-refused/") + kb);
    EXPECT_EQ(early.status, 404) << kb;
    EXPECT_EQ(early.body, "gone away\n") << kb;
    EXPECT_FALSE(early.HasHeader("Content-Disposition")) << kb;
  }
  // At 300 KiB the stream had started, so the connection is cut instead.
  const auto late = get("/test/stream-refused/300");
  EXPECT_EQ(late.status, 0) << "a cut-off body must not read as a whole answer";
  EXPECT_EQ(get("/test/empty").status, 200);
}

TEST_F(HttpFrameTest, HandlerExceptionIsA500AndServingGoesOn) {
  const auto res = get("/test/throws");
  // The handler's exception becomes a 500, and the next request on the same client is still
  // served.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(get("/test/empty").status, 200);
}

TEST_F(HttpFrameTest, ConcurrentClients) {
  std::atomic<int> ok{0};
  std::vector<std::jthread> threads;
  // Eight clients, each on its own connection, make 40 requests, alternating between an echo POST
  // (even i) and a static GET (odd i).
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      HttpClient c(server_->Port());
      for (int i = 0; i < 40; ++i) {
        // Only a 200 with a non-empty body counts, so every one of the 320 requests must succeed.
        const auto res = i % 2 ? c.Get("/static/app.js") : c.Post("/test/echo", "hello");
        if (res.status == 200 && !res.body.empty()) {
          ++ok;
        }
      }
    });
  }
  // Clearing the jthreads joins them, so every count is in before the check.
  threads.clear();
  EXPECT_EQ(ok.load(), 8 * 40);
}

TEST_F(HttpFrameTest, StartReportsAnAddressInUse) {
  // Binding the port the running server already holds fails with an "already in use" message.
  const auto err = app_.Server.Start("127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_NE(err.find("already in use"), std::string::npos) << err;
  // An address without a port fails before any bind, with "missing port".
  EXPECT_NE(app_.Server.Start("no-port").find("missing port"), std::string::npos);
}

TEST(HttpServerLimitsTest, OversizedBodyIs413) {
  platform::http::ServerOptions options;
  // A 16-byte body limit: exactly 16 bytes pass and 17 do not.
  options.bodyLimit = 16;
  options.workers = 2;
  // A bare server with no router: an echo handler, no TLS and these options.
  auto server = platform::http::HttpServer::Listen(
      "127.0.0.1:0",
      [](Request& r) {
        Response res;
        res.SetBody(std::string(r.Body().Text()));
        return res;
      },
      std::nullopt, options);
  ASSERT_TRUE(server) << server.error();
  (*server)->Run();
  HttpClient client((*server)->Port());
  EXPECT_EQ(client.Post("/", std::string(16, 'a')).body, std::string(16, 'a'));
  // One byte over the limit gives 413, and the connection is closed.
  const auto res = client.Post("/", std::string(17, 'a'));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.Header("Connection"), "close");
}

// A burst of pipelined requests, sent in one go and answered by every kind of step (a static
// file and a refusal on the I/O thread, a handler on a worker), is answered in order, one answer
// per request, and the last one's "Connection: close" ends the connection.
TEST_F(HttpFrameTest, PipelinedBurstIsAnsweredInOrder) {
  // 2000 requests cycling through three kinds, so each kind lands on every third position.
  constexpr int kRequests = 2000;
  const std::pair<const char*, int> kinds[] = {
      {"/static/sub/a.txt", 200}, {"/api/files/get-drive", 401}, {"/test/remote", 200}};
  std::string burst;
  std::vector<int> want;
  for (int i = 0; i < kRequests; ++i) {
    const auto& [path, status] = kinds[i % 3];
    burst += "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
    // Only the last request asks to close, so the connection stays open until every answer is
    // sent.
    burst += i + 1 == kRequests ? "Connection: close\r\n\r\n" : "\r\n";
    want.push_back(status);
  }
  orvalis::testing::RawConn conn(server_->Port());
  ASSERT_TRUE(conn.Send(burst));
  bool closed = false;
  // Reads until the server closes the connection or 30 seconds pass; closed tells which.
  const std::string answers = conn.ReadAll(std::chrono::seconds(30), &closed);
  EXPECT_TRUE(closed);
  std::vector<int> got;
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1)) {
    // The three digits right after "HTTP/1.1 " are the status. None of the bodies contain that
    // text, so each match is one answer.
    got.push_back(std::atoi(answers.substr(at + 9, 3).c_str()));
  }
  EXPECT_EQ(got, want);
}

class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_.path() / "cert.pem").string();
    key_ = (dir_.path() / "key.pem").string();
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
    // The test needs the openssl command and fails here if it cannot make the certificate.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
    writeFile(dir_.path() / "dist" / "index.html", kIndex);
    app_.Server = orvalis::NewServer();
    app_.Server.FrontendDir = (dir_.path() / "dist").string();
    orvalis::InitAPI(app_);
  }

  orvalis::testing::TempDir dir_{"ov-tls"};
  std::string cert_;
  std::string key_;
  orvalis::App app_;
};

TEST_F(HttpTlsTest, ServesHttps) {
  // The server is launched in each test rather than in SetUp, so a test can first add files to the
  // front-end.
  auto server = app_.Server.Launch("127.0.0.1:0", platform::http::TlsFiles{cert_, key_});
  ASSERT_TRUE(server) << server.error();
  // The client trusts the test certificate and connects by IP, which the certificate names.
  HttpClient client((*server)->Port(), "127.0.0.1", cert_);
  // Two requests on one connection show that the TLS session serves on after an answer.
  for (int i = 0; i < 2; ++i) {  // the second request reuses the connection
    const auto res = client.Get("/");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, kIndex);
  }
  const auto ranged = client.Get("/", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "doct");
  // Plain HTTP to the TLS port gets no answer.
  HttpClient plain((*server)->Port());
  // A plain HTTP client on the TLS port gets no answer, which reads as status 0.
  EXPECT_EQ(plain.Get("/").status, 0);
}

// Files too large to go out with their header are written by OpenSSL straight to the socket:
// whole ones, ranges and multipart ranges (whose text parts go through the stream between the
// file's ranges) arrive byte for byte, and the connection serves on afterwards.
TEST_F(HttpTlsTest, LargeFilesAndRangesArriveWhole) {
  // 12 MiB, 12,582,912 bytes, of patterned content, so that shifted or repeated pieces would not
  // compare equal.
  const std::string big = orvalis::testing::PatternedBytes(12u << 20, 7);
  writeFile(dir_.path() / "dist" / "big.bin", big);
  auto server = app_.Server.Launch("127.0.0.1:0", platform::http::TlsFiles{cert_, key_});
  ASSERT_TRUE(server) << server.error();
  HttpClient client((*server)->Port(), "127.0.0.1", cert_);

  const auto whole = client.Get("/static/big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big.size());
  EXPECT_TRUE(whole.body == big) << "the whole file came back changed";

  // The inclusive range 5,000,000 to 9,999,999 is exactly 5,000,000 bytes.
  const auto ranged = client.Get("/static/big.bin", {{"Range", "bytes=5000000-9999999"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_TRUE(ranged.body == big.substr(5000000, 5000000)) << "the range came back changed";

  // A small range, a 1,000,000-byte range, and an open range covering the last 582,912 bytes, all
  // in one multipart answer.
  const auto parts =
      client.Get("/static/big.bin", {{"Range", "bytes=100-199,6000000-6999999,12000000-"}});
  EXPECT_EQ(parts.status, 206);
  // Each part's bytes are located in the body, and their positions must follow the order of the
  // ranges.
  const auto first = parts.body.find(big.substr(100, 100));
  const auto second = parts.body.find(big.substr(6000000, 1000000));
  const auto third = parts.body.find(big.substr(12000000));
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // The same connection still serves after the large writes.
  const auto after = client.Get("/");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, kIndex);
}

TEST_F(HttpTlsTest, UnloadableFilesAreErrors) {
  const std::string missing = (dir_.path() / "missing.pem").string();
  // The error text names the path that could not be loaded.
  const auto noCert = app_.Server.StartTLS("127.0.0.1:0", missing, key_);
  EXPECT_NE(noCert.find(missing), std::string::npos) << noCert;
  const auto noKey = app_.Server.StartTLS("127.0.0.1:0", cert_, missing);
  EXPECT_NE(noKey.find(missing), std::string::npos) << noKey;
  // A key given as the certificate and the certificate given as the key also make StartTLS return
  // an error.
  const auto swapped = app_.Server.StartTLS("127.0.0.1:0", key_, cert_);
  EXPECT_FALSE(swapped.empty());
}

}  // namespace
