// The HTTP server's own limits over raw sockets on 127.0.0.1, with small limits so that every
// case runs in about a second: bodies refused before they are read (over their route's limit,
// a form where none is taken, a form before its route's middleware admitted it), framing that
// is refused, the header, body, idle and write time-outs, and the connection caps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_server.h"
#include "platform/http/multipart.h"
#include "support/raw_conn.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using platform::http::Request;
using platform::http::Response;
using namespace std::chrono_literals;

using orvalis::testing::RawConn;
using orvalis::testing::StatusOf;

std::string formHeader(std::string_view path, std::uint64_t length) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XX\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

const std::string kForm =
    "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
    "hello\r\n--XX--\r\n";

class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.workers = 2;
    options_.streamWorkers = 2;
    options_.bodyLimit = 1024;
    options_.formLimits.TempDir = spool_.path();
    options_.headerTimeout = 400ms;
    options_.bodyTimeout = 400ms;
    options_.idleTimeout = 400ms;
    options_.writeTimeout = 500ms;
    options_.maxConnectionsPerAddress = 6;
    options_.maxConnections = 10;
  }

  void start() {
    auto root = std::make_shared<platform::http::Router>();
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
    root->PostForm("/form", [this](Request& r) { return takeForm(r); });
    root->Get("/stream", [this](Request&) {
      Response res;
      res.Header().Set("Content-Type", "application/octet-stream");
      res.SetStream([this](platform::http::BodyWriter& w) {
        const std::string block(64 * 1024, 'z');
        for (int i = 0; i < 4096 && w.Write(block); ++i) {
        }
        ++streamsEnded_;
      });
      return res;
    });
    // Refuses as the session check does, before its form is read.
    auto guarded = root->PathPrefix("/guarded");
    guarded->PostForm("/form", [this](Request& r) { return takeForm(r); });
    guarded->Use([this](Request&, const platform::http::Next&) {
      ++refusals_;
      return Response::Error(401, "Not authorized");
    });
    // Admits, leaving a header on its answer as a session slide leaves a cookie.
    auto open = root->PathPrefix("/open");
    open->PostForm("/form", [this](Request& r) { return takeForm(r); });
    open->Use([this](Request& r, const platform::http::Next& next) {
      ++admissions_;
      Response res = next(r);
      res.Header().Add("X-Admitted", "yes");
      return res;
    });
    // Refuses from the head alone, as the session check does a request without its cookie.
    auto checked = root->PathPrefix("/checked");
    checked->Post("/json", [](Request&) { return Response(); });
    checked->Use(platform::http::Middleware(
        [this](Request& r, const platform::http::Next& next) {
          ++refusals_;
          return next(r);
        },
        [](const Request& r) -> std::optional<Response> {
          if (r.Cookie("session")) return std::nullopt;
          return Response::Error(401, "Not authorized");
        }));
    platform::http::UseRouterRules(options_, root);
    auto server = platform::http::HttpServer::Listen(
        "127.0.0.1:0", [root](Request& r) { return root->Dispatch(r); }, std::nullopt, options_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->Run();
  }

  Response takeForm(Request& r) {
    ++forms_;
    auto form = platform::http::ParseMultipartForm(r);
    Response res;
    if (!form) {
      return Response::Error(413, "File too big");
    }
    res.SetBody(form->File("file") ? "file" : "none");
    return res;
  }

  bool spoolEmpty() const { return std::filesystem::is_empty(spool_.path()); }

  std::uint16_t port() const { return server_->Port(); }

  orvalis::testing::TempDir spool_{"ov-limits"};
  platform::http::ServerOptions options_;
  std::unique_ptr<platform::http::HttpServer> server_;
  std::atomic<int> forms_{0};
  std::atomic<int> refusals_{0};
  std::atomic<int> admissions_{0};
  std::atomic<int> streamsEnded_{0};
};

// Each refusal comes before the body is sent: the client sends only the header and still gets
// its answer, and the connection ends.
TEST_F(HttpLimitsTest, BodiesAreRefusedBeforeTheyAreRead) {
  start();
  struct Case {
    const char* what;
    std::string header;
    int status;
  };
  const std::vector<Case> cases = {
      {"json over its limit", "POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n",
       413},
      {"a form where none is taken", formHeader("/json", 10u << 20), 413},
      {"a form to an unknown path", formHeader("/nowhere", 1000), 413},
      {"a form the middleware refuses", formHeader("/guarded/form", 10u << 20), 401},
  };
  for (const auto& c : cases) {
    RawConn conn(port());
    ASSERT_TRUE(conn.Send(c.header)) << c.what;
    const std::string head = conn.ReadHead();
    EXPECT_EQ(StatusOf(head), c.status) << c.what << ": " << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << c.what;
    bool closed = false;
    conn.ReadAll(2s, &closed);
    EXPECT_TRUE(closed) << c.what;
  }
  EXPECT_EQ(forms_.load(), 0);
  EXPECT_EQ(refusals_.load(), 1);
  EXPECT_TRUE(spoolEmpty());

  // A chunked body is stopped where it passes the limit.
  RawConn chunked(port());
  chunked.Send("POST /json HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
               std::string(0x800, 'a') + "\r\n");
  EXPECT_EQ(StatusOf(chunked.ReadHead()), 413);
}

// A request the route's check refuses from its head (no session cookie) is answered before its
// body is read, whether the body is a form or not.
TEST_F(HttpLimitsTest, ARefusalFromTheHeadComesBeforeAnyBody) {
  start();
  for (const std::string& head :
       {std::string("POST /checked/json HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"),
        std::string("POST /checked/json HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")}) {
    RawConn conn(port());
    ASSERT_TRUE(conn.Send(head));
    const std::string answer = conn.ReadHead(300ms);
    EXPECT_EQ(StatusOf(answer), 401) << head;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  EXPECT_EQ(refusals_.load(), 0);
  // With the cookie the body is read and the handler answers.
  RawConn conn(port());
  ASSERT_TRUE(conn.Send(
      "POST /checked/json HTTP/1.1\r\nHost: t\r\nCookie: session=1\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(conn.Read(2s).status, 200);
  EXPECT_EQ(refusals_.load(), 1);
}

// A body that keeps coming, but too slowly, is cut although no single wait reaches the body
// time-out; one that comes at a fair rate in the same pieces is read whole.
TEST_F(HttpLimitsTest, TrickledBodiesAreCut) {
  options_.bodyMinRate = 100;  // bytes a second, after 400 ms of grace
  start();
  struct Case {
    const char* what;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"json", "POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"},
      {"form", formHeader("/form", 1000) + kForm.substr(0, 40)},
  };
  for (const auto& c : cases) {
    RawConn conn(port());
    ASSERT_TRUE(conn.Send(c.head)) << c.what;
    const auto began = std::chrono::steady_clock::now();
    bool cut = false;
    // A byte each 300 ms: each wait is below the 400 ms time-out.
    for (int i = 0; i < 20 && !cut; ++i) {
      std::this_thread::sleep_for(300ms);
      cut = !conn.Send("a");
      if (!cut) {
        bool closed = false;
        conn.ReadAll(1ms, &closed);
        cut = closed;
      }
    }
    EXPECT_TRUE(cut) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.what;
  }
  // 100 bytes each 300 ms is 333 bytes a second: above the minimum, so it is read whole.
  RawConn fair(port());
  ASSERT_TRUE(fair.Send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(fair.Send(std::string(100, 'b'))) << i;
  }
  const auto res = fair.Read(2s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "json 1000");
}

// The memory that bodies still arriving hold is capped over the whole server: past it a new
// body is refused 503 from its head, and room given back admits the next one.
TEST_F(HttpLimitsTest, BodiesArrivingShareOneMemoryCap) {
  options_.bodyMemory = 3500;  // three JSON bodies of 1000 bytes
  options_.bodyTimeout = 5s;
  options_.maxConnectionsPerAddress = 10;
  start();
  const std::string head = "POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> arriving;
  for (int i = 0; i < 3; ++i) {
    arriving.push_back(std::make_unique<RawConn>(port()));
    ASSERT_TRUE(arriving.back()->Send(head + std::string(10, 'x')));
  }
  for (auto& conn : arriving) EXPECT_EQ(StatusOf(conn->ReadHead(200ms)), 0);  // still reading
  RawConn refused(port());
  ASSERT_TRUE(refused.Send(head));
  const std::string answer = refused.ReadHead(1s);
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  // A small body still fits beside them.
  RawConn small(port());
  ASSERT_TRUE(small.Send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(small.Read(2s).body, "json 2");
  // One body done gives its room back.
  ASSERT_TRUE(arriving[0]->Send(std::string(990, 'x')));
  EXPECT_EQ(arriving[0]->Read(2s).body, "json 1000");
  RawConn next(port());
  ASSERT_TRUE(next.Send(head + std::string(1000, 'y')));
  EXPECT_EQ(next.Read(2s).body, "json 1000");
}

TEST_F(HttpLimitsTest, FormsReachTheirRouteAfterItsMiddlewareOnce) {
  start();
  RawConn conn(port());
  ASSERT_TRUE(conn.Send(formHeader("/open/form", kForm.size()) + kForm));
  const std::string answer = conn.ReadAll(1s);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("X-Admitted: yes"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("file")) << answer;
  EXPECT_EQ(admissions_.load(), 1);

  // The body after the admission: "Expect: 100-continue" is answered only once admitted.
  RawConn waits(port());
  std::string header = formHeader("/form", kForm.size());
  header.insert(header.size() - 2, "Expect: 100-continue\r\n");
  ASSERT_TRUE(waits.Send(header));
  EXPECT_TRUE(waits.ReadHead().starts_with("HTTP/1.1 100 Continue"));
  ASSERT_TRUE(waits.Send(kForm));
  EXPECT_EQ(StatusOf(waits.ReadHead()), 200);
  EXPECT_EQ(forms_.load(), 2);
}

TEST_F(HttpLimitsTest, BadFramingIs400AndCloses) {
  start();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string json = "POST /json HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Case> cases = {
      {"gzip", json + "Transfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"identity", json + "Transfer-Encoding: identity\r\n\r\n", 400},
      {"chunked then identity", json + "Transfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"gzip then chunked", json + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lines", json + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"no Host in 1.1", "GET /ping HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"no Host in 1.0", "GET /ping HTTP/1.0\r\n\r\n", 200},
      {"chunked", json + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    RawConn conn(port());
    ASSERT_TRUE(conn.Send(c.request)) << c.what;
    const std::string head = conn.ReadHead();
    EXPECT_EQ(StatusOf(head), c.status) << c.what << ": " << head;
    if (c.status == 400) {
      bool closed = false;
      EXPECT_EQ(conn.ReadAll(2s, &closed).find("HTTP/1.1"), std::string::npos) << c.what;
      EXPECT_TRUE(closed) << c.what;
    }
  }
}

TEST_F(HttpLimitsTest, StalledConnectionsAreClosed) {
  start();
  struct Case {
    const char* what;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"nothing sent", ""},
      {"half a header", "GET /ping HTTP/1.1\r\nHo"},
      {"half a body", "POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n123"},
      {"half a form", formHeader("/form", kForm.size()) + kForm.substr(0, 20)},
      {"idle after an answer", "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(port());
    ASSERT_TRUE(conn.Send(c.sent)) << c.what;
    const auto began = std::chrono::steady_clock::now();
    bool closed = false;
    conn.ReadAll(3s, &closed);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << c.what;
  }
  EXPECT_EQ(forms_.load(), 0);
}

// A client that never reads holds neither a request worker nor, past the write time-out, its
// stream: the other requests go on, and the producer learns that its client is gone.
TEST_F(HttpLimitsTest, AClientThatDoesNotReadHoldsNoWorker) {
  options_.workers = 1;
  options_.streamWorkers = 1;
  start();
  RawConn stuck(port(), nullptr, 4096);
  ASSERT_TRUE(stuck.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  RawConn other(port());
  ASSERT_TRUE(other.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(StatusOf(other.ReadHead(300ms)), 200);
  orvalis::testing::WaitUntil([this] { return streamsEnded_.load() != 0; }, 4s, 100ms);
  EXPECT_EQ(streamsEnded_.load(), 1);
}

TEST_F(HttpLimitsTest, ConnectionsPastACapAreClosedAtOnce) {
  options_.idleTimeout = 10s;
  options_.headerTimeout = 10s;
  options_.busyHeaderTimeout = 10s;
  start();
  const auto closedAtOnce = [](RawConn& c) {
    bool closed = false;
    c.ReadAll(500ms, &closed);
    return closed;
  };
  // Six from one address; the seventh is closed.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<RawConn>(port()));
  }
  RawConn seventh(port());
  EXPECT_TRUE(closedAtOnce(seventh));
  // Four more from another address reach the cap of ten over all addresses; the held ones
  // are served, and stay open waiting for their next request.
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(port(), "127.0.0.2"));
  }
  for (auto& conn : held) {
    ASSERT_TRUE(conn->Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(StatusOf(conn->ReadHead()), 200);
  }
  // At the cap a new connection closes the one that has waited longest for its next request.
  RawConn eleventh(port(), "127.0.0.3");
  ASSERT_TRUE(eleventh.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(StatusOf(eleventh.ReadHead()), 200);
  EXPECT_TRUE(closedAtOnce(*held.front()));
  EXPECT_FALSE(closedAtOnce(*held.back()));
  // A place that is given back is taken again.
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  RawConn again(port(), "127.0.0.3");
  ASSERT_TRUE(again.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(StatusOf(again.ReadHead()), 200);
}

// Connections that never finish their header, from many addresses and reopened as they are
// cut, never keep a client out: at the cap the oldest of them is closed for the newcomer, and
// near the cap a header must come within the shorter time-out.
TEST_F(HttpLimitsTest, SlowHeadersNeverHoldTheConnectionCap) {
  options_.maxConnections = 12;
  options_.maxConnectionsPerAddress = 4;
  options_.headerTimeout = 20s;
  options_.busyHeaderTimeout = 1500ms;
  options_.idleTimeout = 20s;
  start();
  std::vector<std::unique_ptr<RawConn>> slow;
  const auto from = [](int i) { return "127.0.0." + std::to_string(10 + i % 6); };
  std::vector<std::string> sources;
  for (int i = 0; i < 24; ++i) sources.push_back(from(i));
  // Twice the cap of header-less connections: each past the cap pushes the oldest out.
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawConn>(port(), sources[i].c_str()));
    ASSERT_TRUE(slow.back()->Send("GET /ping HTTP/1.1\r\nHost: t\r\n"));
  }
  for (int round = 0; round < 8; ++round) {
    RawConn normal(port());
    ASSERT_TRUE(normal.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")) << round;
    EXPECT_EQ(StatusOf(normal.ReadHead(1s)), 200) << round;
  }
  // Near the cap, the header of a connection that is left is cut well before 20 s.
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  slow.back()->ReadAll(4s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3500ms);
}

// Bodies take the memory they share as their bytes arrive, not by the length announced, and
// one address holds no more than its share: connections from several addresses announcing
// large bodies and trickling them never keep another client's body out.
TEST_F(HttpLimitsTest, AnnouncedBodiesTakeOnlyWhatArrives) {
  options_.bodyLimit = 1 << 20;
  options_.bodyMemory = 4 << 20;
  options_.bodyMemoryPerAddress = 1 << 20;
  options_.bodyTimeout = 10s;
  options_.maxConnectionsPerAddress = 16;
  options_.maxConnections = 200;
  start();
  const std::string head = "POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                           std::to_string(1 << 20) + "\r\n\r\n";
  // Announcing 1 MiB each, 24 bodies from six addresses would ask for six times the budget:
  // they hold only what they sent (and the room of their next read).
  std::vector<std::unique_ptr<RawConn>> trickling;
  for (int i = 0; i < 24; ++i) {
    const std::string source = "127.0.0." + std::to_string(20 + i % 6);
    trickling.push_back(std::make_unique<RawConn>(port(), source.c_str()));
    ASSERT_TRUE(trickling.back()->Send(head + std::string(100, 'x')));
  }
  for (auto& conn : trickling) EXPECT_EQ(StatusOf(conn->ReadHead(20ms)), 0);  // still reading
  const std::string body(300 * 1024, 'y');
  RawConn fair(port());
  ASSERT_TRUE(fair.Send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(fair.Read(3s).body, "json " + std::to_string(body.size()));

  // One address sending much of its bodies reaches its share, and no further: its next body
  // is refused, another address's is not.
  const std::string part(200 * 1024, 'z');
  std::vector<std::unique_ptr<RawConn>> greedy;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    greedy.push_back(std::make_unique<RawConn>(port(), "127.0.0.30"));
    ASSERT_TRUE(greedy.back()->Send(head + part));
    if (StatusOf(greedy.back()->ReadHead(200ms)) == 503) ++refused;
  }
  EXPECT_GE(refused, 3);
  RawConn other(port(), "127.0.0.31");
  ASSERT_TRUE(other.Send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(other.Read(3s).body, "json " + std::to_string(body.size()));
}

}  // namespace
