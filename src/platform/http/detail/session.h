// One connection of the HTTP server, on Beast: what the server (http_server.cpp), the request's
// way through it (session.cpp), reading (session_read.cpp) and writing (session_write.cpp)
// share. The member functions are defined in those files and instantiated there for the plain
// and the TLS stream. Private to the .cpp files of platform/http; nothing outside this
// directory includes it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/detail/body_budget.h"
#include "platform/http/detail/header_waiters.h"
#include "platform/http/detail/taken_connection.h"
#include "platform/http/detail/tls_direct.h"
#include "platform/http/http_server.h"
#include "platform/http/slots.h"
#include "platform/memory/large_buffers.h"
#include "platform/worker_pool.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

inline constexpr std::size_t kStreamChunk = 64 * 1024;  // a streamed body goes in pieces of this
// A chunk's room: the piece that fills it may pass kStreamChunk by a row or so.
inline constexpr std::size_t kChunkRoom = kStreamChunk + kStreamChunk / 2;
// File reads under TLS, where sendfile cannot be used: large, so that a download costs few
// reads; the connection holds the buffer only while it sends a file.
inline constexpr std::size_t kFileChunk = 256 * 1024;
// File bodies up to this go out with the header.
inline constexpr std::uint64_t kInlineBody = 32 * 1024;
// Bytes sendfile sends per turn before the other sockets of the I/O thread run.
inline constexpr std::uint64_t kSendfileTurn = 4u << 20;
// A streamed form's body is fed in pieces of this: each is one hop to a feeder thread and back.
// A piece that still sits in the cores' caches when it is written is copied into the page cache
// several times faster than a megabyte is, which outweighs four times the hops; much smaller
// pieces and the hops would set an upload's speed. Two pieces at most are held: one being fed
// while the next is read.
inline constexpr std::size_t kFormPiece = 256 * 1024;
// Beast reads no more than the read buffer's spare room per call (at least 512 bytes): large
// bodies are read with this much room, then the buffer shrinks back.
inline constexpr std::size_t kBodyReadRoom = 64 * 1024;
// The room a body takes in the budget ahead of its bytes: a read's (a form: its two pieces).
inline constexpr std::uint64_t bodyStep(bool form) {
  return form ? 2 * std::uint64_t{kFormPiece} : std::uint64_t{kBodyReadRoom};
}
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The first read of a request: small, so an idle connection holds almost no buffer.
inline constexpr std::size_t kFirstRead = 512;
// After an answer that left the body unread, what is drained (and for how long) before the
// close, so that the client reads the answer instead of a reset.
inline constexpr std::size_t kLingerBytes = 1 << 20;
inline constexpr auto kLingerTime = std::chrono::seconds(2);

// What every connection of a server uses: its options and its thread pools.
struct Shared {
  Shared(Handler h, ServerOptions o);
  Handler handler;
  ServerOptions options;
  platform::WorkerPool pool;
  platform::WorkerPool feeders;  // streamed forms: at most one piece of each connection at a time
  platform::WorkerPool streams;  // streamed answers, which wait on their client's socket
  std::shared_ptr<SlotCounter> connections;
  std::atomic<bool> stopping{false};
  // What the bodies still arriving hold, against ServerOptions::bodyMemory.
  BodyBudget bodyBudget;
  // The connections waiting for a request header, oldest first.
  HeaderWaiters waiting;
  // A graceful stop: answers close their connection, and the stop waits for the requests in
  // flight (from their header to the end of their answer) and the taken-over connections
  // (websockets) to end.
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::size_t> takenOver{0};
};

// One unit of a count of Shared, given back when it goes (or at Release).
class CountMark {
 public:
  CountMark() = default;
  explicit CountMark(std::atomic<std::size_t>& count) : count_(&count) {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  CountMark(CountMark&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  CountMark& operator=(CountMark&& other) noexcept {
    if (this != &other) {
      Release();
      count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
  }
  CountMark(const CountMark&) = delete;
  CountMark& operator=(const CountMark&) = delete;
  ~CountMark() { Release(); }
  void Release() {
    if (count_ != nullptr) {
      count_->fetch_sub(1, std::memory_order_release);
      count_ = nullptr;
    }
  }

 private:
  std::atomic<std::size_t>* count_ = nullptr;
};

// From this share of the connection cap on, a header must come within
// ServerOptions::busyHeaderTimeout.
inline constexpr std::size_t kBusyFromPercent = 75;

// Hand-over state of a streamed body: one chunk in flight at a time.
struct StreamGate {
  std::mutex mutex;
  std::condition_variable done;
  bool busy = false;
  bool failed = false;
  // The room of the chunk last written, for the producer's next one: a chunk of a megabyte
  // taken fresh each time is a new mapping whose pages all fault in again.
  std::string spare;
  ~StreamGate() { platform::memory::GiveLargeBuffer(std::move(spare)); }
};

// The first two segments of a path, for the log: the rest may hold a link or reset token.
std::string pathForLog(std::string_view path);

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, Shared& shared, std::string remote, std::string clientKey,
          std::shared_ptr<void> ticket)
      : stream_(std::move(stream)),
        shared_(shared),
        remote_(std::move(remote)),
        clientKey_(std::move(clientKey)),
        ticket_(std::move(ticket)),
        writeTimer_(stream_.get_executor()),
        headerWait_(shared.waiting, &Session::closeForRoom, this) {}

  void Start();

 private:
  // Worker side of a streamed body: the producer writes through this, one chunk in flight.
  class ChunkSink;

  auto& socket() { return beast::get_lowest_layer(stream_).socket(); }
  auto& lowest() { return beast::get_lowest_layer(stream_); }
  void armWrite() { lowest().expires_after(shared_.options.writeTimeout); }

  // The request's way (session.cpp): proceed drives the request's plan, from its header to
  // its answer; each step that waits (for a worker, the body, a check) comes back to it.
  enum class Step {
    Header,    // read, and the request made from it
    Admitted,  // a form's middleware let it through, before its body
    BodyRead,  // the whole request is in
    Checked,   // the middleware's check without blocking left the request to the handler
  };
  void proceed(Step step);
  void admitForm();
  void refuseBeforeBody(Response refusal);
  void checkWithoutBlocking();
  void answerHere(Response res);
  void toWorker();
  void handle(Request req, RoutePlan plan);
  void deliver(Response res);

  // Reading (session_read.cpp).
  void doRead();
  // The header time-out, shorter while the server is near its connection cap.
  std::chrono::milliseconds headerTimeout() const;
  // Asked by the line of header waiters (under its lock): the connection closes on its thread.
  static void closeForRoom(void* self);
  void readHeader();
  void onHeader(const beast::error_code& ec);
  // True when the request has no body: the header is the whole of it.
  bool headerIsWhole();
  bool takesLargeHeader(std::string_view path) const;
  void startBody();
  bool startRequest(const bhttp::request_header<>& msg);
  std::optional<int> chooseBody(const BodyRule& rule);
  std::uint64_t bodyMemoryOf(bool form, std::optional<std::uint64_t> length,
                             std::uint64_t limit) const;
  // Room in the body budget for the next read of the body; false when the budget has none.
  bool coverNextRead();
  void readBody();
  // The time-out of the next body read: bodyTimeout, or less where the minimum rate ends.
  std::chrono::milliseconds bodyReadTimeout() const;
  void bodyArrived(std::size_t n, std::chrono::steady_clock::time_point armed);
  void onRead(const beast::error_code& ec);
  void readFormPiece();
  void readFormMore();
  void onFormPiece(beast::error_code ec);
  void readFormDirect();
  void onFormDirect(const beast::error_code& ec, std::size_t n);
  void formPieceRead(std::size_t got, bool last);
  void takeFormPiece(std::size_t got, bool last);
  void feedForm(int piece, std::size_t from, std::size_t got, bool last);
  void lookUpTarget(int piece, std::size_t from, std::size_t got, bool last);
  void onFormFed(bool fed, std::shared_ptr<StreamedForm> done);
  std::shared_ptr<StreamedForm> finishForm();
  void onFormDone(std::shared_ptr<StreamedForm> form);
  void releaseReadRoom();
  void dropForm();
  void releaseFormBuffers();
  void failRead(const beast::error_code& ec);

  // Writing (session_write.cpp).
  bool streamed(const Response& res) const;
  void stream(Response res);
  void runStream(Response res);
  void answerAndClose(int status, std::string_view text);
  std::string frame(const Response& res, std::optional<std::uint64_t> length, bool chunked);
  void write(Response res);
  void writeWhole(std::string head, std::string body);
  void writeHeaderThenParts(std::string head);
  void sendPart(std::size_t index);
  void sendFile(std::size_t index, std::uint64_t offset, std::uint64_t left);
  void sendFilePlain(std::size_t index, std::uint64_t offset, std::uint64_t left);
  // Under TLS (session_tls_file.cpp): `offset` and `left` count what is still to be read.
  void sendFileTls(std::size_t index, std::uint64_t offset, std::uint64_t left);
  bool readFileChunk(int fd, std::uint64_t& offset, std::uint64_t& left);
  void waitToSendFile(std::size_t index, std::uint64_t offset, std::uint64_t left);
  void failFileSend();
  void writeChunk(std::shared_ptr<StreamGate> gate, std::string data, bool last,
                  std::optional<Response> head);
  void takeOver(TakeOverFn fn);
  void finish();
  void drain(std::size_t drained);
  void closeNow();

  Stream stream_;
  Shared& shared_;
  std::string remote_;
  std::string clientKey_;         // what the per-address caps count it under
  std::shared_ptr<void> ticket_;  // this connection's place under the connection caps
  CountMark inFlight_;            // from a request's header to the end of its answer
  net::steady_timer writeTimer_;  // the write time-out of sendfile's socket waits
  HeaderWait headerWait_;         // its place among the connections waiting for a header
  std::size_t served_ = 0;        // requests answered on this connection
  bool bodyUnread_ = false;       // answered before the body was read: the connection ends
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> headParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;      // a body held whole
  std::optional<bhttp::request_parser<bhttp::buffer_body>> formParser_;  // a streamed form
  std::optional<Request> request_;  // made from the header, waiting for its body
  std::optional<RoutePlan> plan_;   // the request's, until a worker or an answer takes it
  bool expectsContinue_ = false;    // the client waits for "100 Continue" before the body
  std::size_t headerBytes_ = 0;     // the request header's size, start line included
  BodyMemory bodyMemory_;           // what the body being read may hold in memory
  std::uint64_t bodyBytes_ = 0;     // of it read so far
  std::chrono::steady_clock::duration bodyWaited_{};  // spent waiting for its bytes
  std::optional<MultipartParser> form_;
  struct FormPiece {
    std::size_t got = 0;
    bool last = false;
  };
  std::array<memory::ReusedBlock, 2> formBufs_;  // one fed while the other is read
  int formReading_ = 0;                              // the buffer the parser reads into
  std::size_t formBufSize_ = 0;
  // A form of declared length: what is left of its body, read straight into the pieces.
  std::optional<std::uint64_t> formLeft_;
  std::size_t formFilled_ = 0;  // bytes in the piece being read (formLeft_ only)
  bool formFailed_ = false;  // the form parser refused the body
  bool feeding_ = false;     // a piece is with a feeder thread
  std::optional<FormPiece> pendingPiece_;          // read while the previous one was fed
  std::optional<beast::error_code> pendingError_;  // a read failed while a piece was fed
  bhttp::request_header<> header_;  // of the request being answered, for a take-over
  bool keepAlive_ = true;
  unsigned version_ = 11;
  bool head_ = false;
  std::string out_;
  std::string body_;
  std::vector<BodyPart> parts_;
  std::vector<char> fileBuf_;
  std::size_t fileHeldFrom_ = 0;  // the bytes of fileBuf_ read but not sent yet
  std::size_t fileHeldTo_ = 0;
  std::optional<DirectTlsWriter> direct_;  // while a file goes out under TLS
};

}  // namespace platform::http::detail
