// Multipart bodies streamed into the form parser while the connection reads them, over real
// sockets on 127.0.0.1: a large upload that spools without the body being held, deliveries in
// odd pieces (byte by byte, chunked, after "100 Continue") followed by keep-alive, bodies cut
// short, refusals before the handler, the body limits, TLS, and holding a parsed form to a
// caller's stricter limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http_server.h"
#include "platform/http/multipart.h"
#include "support/http_client.h"
#include "support/raw_conn.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using orvalis::testing::HttpResponse;
using orvalis::testing::RawConn;
using orvalis::testing::TempDir;
using orvalis::testing::WaitUntil;
using platform::http::MultipartForm;
using platform::http::MultipartLimits;
using platform::http::Request;
using platform::http::Response;

constexpr std::string_view kBoundary = "ovStreamBoundary7";

// --- bodies ---

// Letters only, so the content can never hold a delimiter line.
class Letters {
 public:
  explicit Letters(std::uint32_t seed) : state_(seed | 1u) {}
  std::string Next(std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      c = static_cast<char>('a' + state_ % 26);
    }
    return out;
  }

 private:
  std::uint32_t state_;
};

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return h;
}
constexpr std::uint64_t kFnvStart = 14695981039346656037ull;

std::string valuePart(std::string_view name, std::string_view value) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
}

std::string fileHead(std::string_view name, std::string_view filename) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string closing() { return "\r\n--" + std::string(kBoundary) + "--\r\n"; }

std::string requestHead(std::string_view target, std::uint64_t length, bool chunked,
                        std::string_view extra = {}) {
  std::string h = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                  "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
  h += chunked ? std::string("Transfer-Encoding: chunked\r\n")
               : "Content-Length: " + std::to_string(length) + "\r\n";
  return h + std::string(extra) + "\r\n";
}

std::string chunk(std::string_view bytes, std::string_view extension = {}) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", bytes.size());
  return std::string(size) + std::string(extension) + "\r\n" + std::string(bytes) + "\r\n";
}

// The small form every delivery test sends: two values and a file whose content only starts
// like the boundary in places.
const std::string kSmallContent =
    "line one\r\n--" + std::string(kBoundary.substr(0, 8)) + " not a delimiter\r\n\r\nend";
std::string smallForm() {
  return valuePart("path", "folder-1") + valuePart("name", "a b.txt") +
         fileHead("file", "a b.txt") + kSmallContent + closing();
}
const std::string kSmallFormSeen =
    "path=folder-1;name=a b.txt;file:a b.txt:" + std::to_string(kSmallContent.size()) + ":memory;";

std::string spoolEntries(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out += e.path().filename().string() + " ";
  }
  return out;
}

std::uint64_t peakRssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// --- the server ---

// What the form handler saw of the last form, for checks the answer cannot carry.
struct Seen {
  std::mutex mutex;
  platform::http::MultipartUsage usage;
  fs::path spoolPath;
  std::uint64_t spoolSize = 0;
  std::uint64_t contentHash = 0;
};

// "name=value;" per value, then "field:filename:size:memory|spooled;" per file.
std::string describe(const MultipartForm& form, std::uint64_t& hash) {
  std::string out;
  for (const auto& [name, value] : form.AllValues()) {
    out += name + "=" + value + ";";
  }
  for (const auto& f : form.AllFiles()) {
    out += f.Name() + ":" + f.Filename() + ":" + std::to_string(f.Size()) + ":" +
           (f.InMemory() ? "memory" : "spooled") + ";";
    auto reader = f.Open();
    std::string block(1 << 20, '\0');
    hash = kFnvStart;
    while (reader) {
      auto n = reader->Read(block.data(), block.size());
      if (!n || *n == 0) {
        break;
      }
      hash = fnv1a(hash, std::string_view(block.data(), *n));
    }
  }
  return out;
}

class HttpStreamBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(platform::http::ServerOptions options) {
    options.workers = 4;
    options.formLimits.TempDir = spool_.path();
    auto root = std::make_shared<platform::http::Router>();
    root->Post("/form", [this](Request& r) { return formHandler(r); });
    root->Post("/json", [](Request& r) {
      Response res;
      res.SetBody("json " + std::to_string(r.Body().Size()));
      return res;
    });
    root->Get("/ping", [](Request&) {
      Response res;
      res.SetBody("pong");
      return res;
    });
    // A guarded router that refuses before its handler, as the session middleware does.
    auto guarded = root->PathPrefix("/guarded");
    guarded->Post("/form", [this](Request& r) { return formHandler(r); });
    guarded->Use([](Request&, const platform::http::Next&) {
      return Response::Error(401, "Not authorized");
    });
    server_.reset();
    auto server = platform::http::HttpServer::Listen(
        "127.0.0.1:0", [root](Request& r) { return root->Dispatch(r); }, std::nullopt, options);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->Run();
  }

  Response formHandler(Request& r) {
    ++handled_;
    auto form = platform::http::ParseMultipartForm(r);
    if (!form) {
      return Response::Error(413, "File too big");  // what the upload answers
    }
    std::uint64_t hash = 0;
    Response res;
    res.SetBody(describe(*form, hash));
    const std::lock_guard lock(seen_.mutex);
    seen_.usage = r.Body().Form() ? r.Body().Form()->Usage() : platform::http::MultipartUsage{};
    seen_.contentHash = hash;
    seen_.spoolPath.clear();
    seen_.spoolSize = 0;
    if (const auto* f = form->File("file"); f != nullptr && !f->InMemory()) {
      seen_.spoolPath = f->SpoolPath();
      std::error_code ec;
      seen_.spoolSize = fs::file_size(seen_.spoolPath, ec);
    }
    return res;
  }

  std::uint16_t port() const { return server_->Port(); }

  TempDir spool_{"ov-spool"};
  std::unique_ptr<platform::http::HttpServer> server_;
  std::atomic<int> handled_{0};
  Seen seen_;
};

// A 100 MB part goes to one spool file while the body arrives; the form never holds more than
// its memory limit, the parser's buffer stays small, the process does not grow by the body,
// and the spool file is gone once the answer is out.
TEST_F(HttpStreamBodyTest, LargeUploadSpoolsWhileMemoryStaysSmall) {
  constexpr std::uint64_t kSize = 100'000'000;
  constexpr std::size_t kPiece = 1 << 20;
  const std::string head = valuePart("id", "up-1") + fileHead("file", "big.bin");
  const std::string tail = closing();
  const std::uint64_t rssBefore = peakRssBytes();

  RawConn c(port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(requestHead("/form", head.size() + kSize + tail.size(), false) + head));
  Letters letters(7);
  std::uint64_t hash = kFnvStart;
  for (std::uint64_t sent = 0; sent < kSize;) {
    const std::string piece = letters.Next(std::min<std::uint64_t>(kPiece, kSize - sent));
    hash = fnv1a(hash, piece);
    ASSERT_TRUE(c.Send(piece));
    sent += piece.size();
  }
  ASSERT_TRUE(c.Send(tail));
  const HttpResponse res = c.Read();

  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "id=up-1;file:big.bin:100000000:spooled;");
  const std::lock_guard lock(seen_.mutex);
  EXPECT_EQ(seen_.contentHash, hash);
  EXPECT_EQ(seen_.spoolPath.parent_path(), spool_.path());
  EXPECT_EQ(seen_.spoolSize, kSize);
  EXPECT_EQ(seen_.usage.SpooledBytes, kSize);
  EXPECT_LE(seen_.usage.PeakFileMemoryBytes, MultipartLimits{}.MemoryLimit);
  EXPECT_LT(seen_.usage.PeakBufferBytes, 1u << 20);
  EXPECT_FALSE(fs::exists(seen_.spoolPath));
  EXPECT_EQ(spoolEntries(spool_.path()), "");
  // The memory limit and the read buffers, not the body: 100 MB held would show here.
  EXPECT_LT(peakRssBytes() - rssBefore, 80u << 20);
}

// However the body arrives, the handler gets the same form, and the connection then serves the
// next request.
TEST_F(HttpStreamBodyTest, DeliveriesInAnyPiecesGiveTheSameForm) {
  struct Case {
    const char* name;
    bool chunked;
    std::size_t piece;  // bytes per send (per chunk when chunked); 0: all at once
    bool expectContinue;
    bool nextBehind;  // the next request sent with the body's last bytes
  };
  const Case cases[] = {
      {"whole", false, 0, false, false},
      {"byte by byte", false, 1, false, false},
      {"chunked in 7-byte chunks", true, 7, false, false},
      {"chunked byte by byte", true, 1, false, false},
      {"after 100 Continue", false, 0, true, false},
      {"chunked after 100 Continue", true, 64, true, false},
      {"whole, the next request behind it", false, 0, false, true},
      {"chunked, the next request behind it", true, 64, false, true},
  };
  const std::string next = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string form = smallForm();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(requestHead("/form", form.size(), tc.chunked,
                                   tc.expectContinue ? "Expect: 100-continue\r\n" : "")));
    if (tc.expectContinue) {
      EXPECT_EQ(c.Read().status, 100);
    }
    const std::size_t step = tc.piece == 0 ? form.size() : tc.piece;
    std::string last;  // the body's last bytes, sent with the next request behind them
    for (std::size_t at = 0; at < form.size(); at += step) {
      const std::string_view piece = std::string_view(form).substr(at, step);
      // Chunk extensions are legal and must be passed over.
      std::string sent = tc.chunked ? chunk(piece, at == 0 ? ";ext=1" : "") : std::string(piece);
      if (!tc.chunked && tc.nextBehind && at + step >= form.size()) {
        last = std::move(sent);
      } else {
        ASSERT_TRUE(c.Send(sent));
      }
    }
    if (tc.chunked) {
      last = "0\r\n\r\n";
    }
    // The body is read as far as it goes and no further: what follows is the next request.
    if (tc.nextBehind) {
      last += next;
    }
    if (!last.empty()) {
      ASSERT_TRUE(c.Send(last));
    }
    const HttpResponse res = c.Read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, kSmallFormSeen);
    if (!tc.nextBehind) {
      ASSERT_TRUE(c.Send(next));
    }
    EXPECT_EQ(c.Read().body, "pong");
  }
  EXPECT_EQ(spoolEntries(spool_.path()), "");
}

// A client that goes away mid-body leaves no spool file and never reaches the handler.
TEST_F(HttpStreamBodyTest, BodyCutShortRemovesItsSpoolFile) {
  const std::string head = fileHead("file", "cut.bin");
  const std::string part = Letters(3).Next(MultipartLimits{}.MemoryLimit + (1 << 20));
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    {
      RawConn c(port());
      ASSERT_TRUE(c.Connected());
      ASSERT_TRUE(c.Send(requestHead("/form", head.size() + 2 * part.size(), chunked)));
      ASSERT_TRUE(c.Send(chunked ? chunk(head + part) : head + part));
      // Past the memory limit the part is on disk; then the client leaves.
      ASSERT_TRUE(WaitUntil([&] { return !spoolEntries(spool_.path()).empty(); }));
    }
    EXPECT_TRUE(WaitUntil([&] { return spoolEntries(spool_.path()).empty(); }))
        << spoolEntries(spool_.path());
  }
  EXPECT_EQ(handled_.load(), 0);
}

// A request refused before its handler takes the form has no spool file left when the answer
// arrives, and its connection serves the next request.
TEST_F(HttpStreamBodyTest, RefusalBeforeTheHandlerLeavesNoSpoolFile) {
  const std::string body = fileHead("file", "x.bin") +
                           Letters(5).Next(MultipartLimits{}.MemoryLimit + (1 << 20)) + closing();
  RawConn c(port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(requestHead("/guarded/form", body.size(), false) + body));
  const HttpResponse res = c.Read();
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "Not authorized\n");
  EXPECT_EQ(spoolEntries(spool_.path()), "");
  EXPECT_EQ(handled_.load(), 0);
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "pong");
}

// Forms have their own, larger limit beside the one of bodies held in memory; a declared length
// over it is refused before the body is sent, a chunked body when it gets there; a form the
// parser refuses reaches the handler as its error, and the connection goes on.
TEST_F(HttpStreamBodyTest, LimitsAndRefusals) {
  platform::http::ServerOptions options;
  options.bodyLimit = 1024;
  options.formBodyLimit = 256 * 1024;
  options.formLimits.MemoryLimit = 1024;  // so the refused chunked body has spooled already
  start(options);
  const std::string bigger = std::string(2048, 'j');
  const std::string part = Letters(9).Next(4096);
  const std::string form = fileHead("file", "f.bin") + part + closing();

  {  // a form larger than bodies in memory may be
    RawConn c(port());
    ASSERT_TRUE(c.Send(requestHead("/form", form.size(), false) + form));
    EXPECT_EQ(c.Read().body, "file:f.bin:4096:spooled;");
  }
  {  // a plain body over its limit
    RawConn c(port());
    ASSERT_TRUE(c.Send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + bigger));
    const HttpResponse res = c.Read();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.Header("Connection"), "close");
  }
  {  // a declared form length over the form limit: answered without the body
    RawConn c(port());
    ASSERT_TRUE(c.Send(requestHead("/form", 256 * 1024 + 1, false, "Expect: 100-continue\r\n")));
    const HttpResponse res = c.Read();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.Header("Connection"), "close");
  }
  {  // a chunked form that grows past it: the chunk that would cross is announced, not sent,
     // so the server has read everything and its answer cannot be lost to a reset
    RawConn c(port());
    ASSERT_TRUE(c.Send(requestHead("/form", 0, true) + chunk(fileHead("file", "g.bin"))));
    const std::string block = Letters(11).Next(64 * 1024);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Send(chunk(block)));
    }
    ASSERT_TRUE(c.Send("20000\r\n"));
    const HttpResponse res = c.Read();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.Header("Connection"), "close");
  }
  EXPECT_TRUE(WaitUntil([&] { return spoolEntries(spool_.path()).empty(); }));
  {  // a form with no closing delimiter: the handler's refusal, then keep-alive
    const std::string broken = fileHead("file", "h.bin") + part;
    RawConn c(port());
    ASSERT_TRUE(c.Send(requestHead("/form", broken.size(), false) + broken));
    const HttpResponse res = c.Read();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, "File too big\n");
    ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.Read().body, "pong");
  }
  EXPECT_EQ(spoolEntries(spool_.path()), "");
}

// Over TLS the form streams the same way, and the connection carries on after it.
TEST(HttpStreamBodyTlsTest, FormsStreamOverTls) {
  TempDir dir("ov-stream-tls");
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  const fs::path spool = dir.path() / "spool";
  fs::create_directories(spool);
  platform::http::ServerOptions options;
  options.workers = 2;
  options.formLimits.MemoryLimit = 64 * 1024;
  options.formLimits.TempDir = spool;
  auto server = platform::http::HttpServer::Listen(
      "127.0.0.1:0",
      [](Request& r) {
        auto form = platform::http::ParseMultipartForm(r);
        Response res;
        if (!form) {
          res.SetBody(form.error());
          return res;
        }
        std::uint64_t hash = 0;
        const std::string seen = describe(*form, hash);
        res.SetBody(seen + std::to_string(hash));
        return res;
      },
      platform::http::TlsFiles{cert, key}, options);
  ASSERT_TRUE(server) << server.error();
  (*server)->Run();

  const std::string content = Letters(17).Next(3 << 20);
  const std::string body = valuePart("id", "t") + fileHead("file", "t.bin") + content + closing();
  const std::string want = "id=t;file:t.bin:" + std::to_string(content.size()) + ":spooled;" +
                           std::to_string(fnv1a(kFnvStart, content));
  orvalis::testing::HttpClient client((*server)->Port(), "127.0.0.1", cert);
  for (int i = 0; i < 2; ++i) {  // the second reuses the connection
    const auto res = client.Post(
        "/", body, {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, want);
  }
  EXPECT_EQ(spoolEntries(spool), "");
}

// A form parsed with roomy limits is held to the stricter ones of the handler that takes it.
// f2 is large enough to be held in a mapping of its own rather than a string.
TEST(StreamedFormTest, TakeHoldsTheFormToTheCallersLimits) {
  TempDir dir("ov-streamed");
  const std::string f2 = Letters(13).Next(300 * 1024);
  const std::string body = valuePart("a", "12345") + fileHead("f1", "one") + std::string(600, 'x') +
                           "\r\n" + fileHead("f2", "two") + f2 + closing();
  MultipartLimits connection;
  connection.TempDir = dir.path();
  auto streamed = [&] {
    auto parser = platform::http::MultipartParser::ForContentType(
        "multipart/form-data; boundary=" + std::string(kBoundary), connection);
    EXPECT_TRUE(parser && parser->Feed(body));
    auto form = parser->Finish();
    return std::make_shared<platform::http::StreamedForm>(std::move(form), parser->Usage(),
                                                          connection);
  };
  const auto with = [](auto set) {
    MultipartLimits l;
    set(l);
    return l;
  };
  struct Case {
    const char* name;
    MultipartLimits limits;
    std::string want;  // the error, or the in-memory state of f1 and f2
  };
  const Case cases[] = {
      {"roomy", {}, "memory memory"},
      {"memory for one part", with([&](auto& l) {
         l.MemoryLimit = 1000;
         l.TempDir = dir.path();
       }),
       "memory spooled"},
      // No directory of its own: the connection's is used.
      {"memory for none", with([](auto& l) { l.MemoryLimit = 100; }), "spooled spooled"},
      {"too many parts", with([](auto& l) { l.MaxParts = 2; }),
       "multipart form has too many parts"},
      {"values too large", with([](auto& l) { l.ValueLimit = 200; }),
       "multipart form values too large"},
      {"header too large", with([](auto& l) { l.MaxHeaderBytes = 64; }),
       "multipart part header block too large"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto form = streamed();
    auto req = Request::Make("POST", "/", {}, platform::http::RequestBody(form));
    ASSERT_TRUE(req);
    auto taken = platform::http::ParseMultipartForm(*req, tc.limits);
    if (!taken) {
      EXPECT_EQ(taken.error(), tc.want);
      continue;
    }
    const auto* first = taken->File("f1");
    const auto* second = taken->File("f2");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(first->InMemory() ? "memory" : "spooled") + " " +
                  (second->InMemory() ? "memory" : "spooled"),
              tc.want);
    EXPECT_LE(taken->FileMemoryBytes(), tc.limits.MemoryLimit);
    EXPECT_EQ(taken->Value("a"), "12345");
    auto reader = second->Open();
    ASSERT_TRUE(reader);
    std::string content;
    std::string block(64 * 1024, '\0');
    while (auto n = reader->Read(block.data(), block.size())) {
      if (*n == 0) {
        break;
      }
      content.append(block.data(), *n);
    }
    EXPECT_TRUE(content == f2) << "f2 differs, " << content.size() << " bytes";
    EXPECT_EQ(platform::http::ParseMultipartForm(*req).error(), "multipart form already taken");
  }
  EXPECT_EQ(spoolEntries(dir.path()), "");
}

}  // namespace
