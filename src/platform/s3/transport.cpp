// libcurl behind the S3 client. Bodies stream through callbacks in blocks; the pulled response
// stream drives a multi handle and pauses the transfer when the reader falls behind, so a download
// never holds more than a couple of blocks.
#include "platform/s3/transport.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/c_deleter.h"

namespace platform::s3 {
namespace {

// Receive and upload buffer size handed to curl for every handle, so bodies move in blocks of up
// to 256 KiB.
constexpr long kBlockSize = 256 * 1024;
// Bytes past this cap are dropped by keepBody without any error, so a kept body is at most 16 MiB.
constexpr std::size_t kMaxKeptBody = 16u * 1024 * 1024;  // XML answers; a listing page is < 1 MiB
// onData pauses once this many unread bytes wait. A block can still be appended just below the
// mark, so pending_ may reach about kHighWater plus one block (1.25 MiB).
constexpr std::size_t kHighWater = 1024 * 1024;          // pulled bytes waiting for the reader

using platform::CDeleter;
using EasyPtr = std::unique_ptr<CURL, CDeleter<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, CDeleter<curl_multi_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, CDeleter<curl_slist_free_all>>;
using SharePtr = std::unique_ptr<CURLSH, CDeleter<curl_share_cleanup>>;

// curl_global_init must run before any handle is made; the once flag makes it run a single time
// per process, whichever Transport is built first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lowers only ASCII A-Z, byte by byte, independent of locale; any other byte is copied unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// Leading spaces and tabs are trimmed; trailing CR and LF are trimmed too, because curl hands over
// each header line with its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return s;
}

// Collects the status and header fields of the last header block (after any 1xx block).
struct HeaderState {
  HttpResponse* response = nullptr;
  bool complete = false;

  // Called once per header line. A status line starts a new block, so a "HTTP/1.1 100 Continue"
  // block is discarded when the final "HTTP/1.1 200 OK" block begins.
  void line(std::string_view text) {
    if (text.starts_with("HTTP/")) {
      response->headers.clear();
      complete = false;
      const auto sp = text.find(' ');
      // The status is read from the three characters after the first space: "HTTP/2 404" gives
      // 404. A line without a space gives "", which atol turns into 0.
      const std::string code(sp == std::string_view::npos ? "" : text.substr(sp + 1, 3));
      response->status = std::atol(code.c_str());
      return;
    }
    const std::string_view t = trim(text);
    if (t.empty()) {
      // The blank line ends a block, but only a final status (200 or more) marks the head
      // complete. After a 100 block, Start keeps pumping.
      if (response->status >= 200) complete = true;
      return;
    }
    const auto colon = t.find(':');
    // A non-empty line without a colon adds no field.
    if (colon == std::string_view::npos) return;
    // Names are stored lower case for HttpResponse::Header; repeated fields are all kept in
    // arrival order.
    response->headers.emplace_back(lower(trim(t.substr(0, colon))),
                                   std::string(trim(t.substr(colon + 1))));
  }
};

// Returning the full length tells curl the line was taken; a shorter count would abort the
// transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<HeaderState*>(user)->line(std::string_view(data, size * n));
  return size * n;
}

// The request body: a caller's reader, or a small string sent from memory.
struct BodySource {
  const HttpRequest* req = nullptr;
  std::size_t offset = 0;  // bytes handed to curl so far
  std::string error;

  // With a reader, its count is passed on as is. Otherwise bytes are copied from offset, and a
  // take of 0 at the end tells curl the body is complete.
  std::size_t fill(char* buf, std::size_t n) {
    if (req->bodyReader) {
      auto got = req->bodyReader(buf, n);
      if (!got) {
        // errorText prefers this text over curl's, so it must never be empty when the read failed.
        error = got.error().empty() ? "failed to read the request body" : got.error();
        return CURL_READFUNC_ABORT;
      }
      offset += *got;
      return *got;
    }
    // offset never exceeds body.size(): it grows only by take, and seek admits targets up to the
    // size. The subtraction therefore cannot wrap.
    const std::size_t take = std::min(n, req->body.size() - offset);
    std::memcpy(buf, req->body.data() + offset, take);
    offset += take;
    return take;
  }

  // curl rewinds a body to send it again on a new connection when a kept-alive one turns out
  // closed. A streamed body can go back only to where nothing was taken from it yet.
  int seek(curl_off_t to, int origin) {
    // Only absolute positions are supported.
    if (origin != SEEK_SET || to < 0) return CURL_SEEKFUNC_CANTSEEK;
    const auto target = static_cast<std::size_t>(to);
    // Example: a streamed body can seek to 0 only while offset is still 0; after 262144 bytes were
    // taken, it cannot be replayed. An in-memory body accepts any target from 0 to its size.
    if (req->bodyReader ? target != offset : target > req->body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    offset = target;
    return CURL_SEEKFUNC_OK;
  }
};

std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
  return static_cast<BodySource*>(user)->fill(buf, size * n);
}

int onSeek(void* user, curl_off_t offset, int origin) {
  return static_cast<BodySource*>(user)->seek(offset, origin);
}

// The status decides where a body goes: 2xx bytes go to the sink or stream, all others are kept in
// the response.
bool isSuccess(long status) { return status >= 200 && status < 300; }

// The room calculation uses min, so a body already at the cap gives 0 room instead of wrapping.
// Example: 10 bytes below the cap, a 100-byte block appends only 10.
void keepBody(std::string& body, const char* data, std::size_t n) {
  const std::size_t room = kMaxKeptBody - std::min(kMaxKeptBody, body.size());
  body.append(data, std::min(room, n));
}

}  // namespace

// Exact comparison, so callers pass the name in lower case. The first match wins, and a missing
// field returns "", the same as an empty value.
std::string HttpResponse::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return "";
}

// The connection cache and DNS cache that every handle uses, behind one lock each.
class Transport::Shared {
 public:
  // Curl calls the lock functions with `this` as user data, so a Shared must stay where it was
  // built. It is only ever held through a shared_ptr. Only connection and DNS data are shared.
  Shared() : share_(curl_share_init()) {
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CURLSH* get() const { return share_.get(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->mutexFor(data).unlock();
  }
  std::mutex& mutexFor(curl_lock_data data) {
    // The modulo keeps any lock id inside the array; ids below CURL_LOCK_DATA_LAST each get their
    // own mutex.
    return locks_[static_cast<std::size_t>(data) % locks_.size()];
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  SharePtr share_;  // after the locks: cleaned up while they still exist
};

namespace {

// One configured easy handle with everything its callbacks point at.
struct Exchange {
  // The request must outlive the exchange; it is only pointed at.
  const HttpRequest* req = nullptr;
  SlistPtr headers;
  EasyPtr easy{curl_easy_init()};  // after headers: cleaned up first
  HttpResponse response;
  HeaderState headerState;
  BodySource body;
  // Zero-initialised, so errorText can tell from the first byte whether curl wrote a message.
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // A body reader's failure reaches curl only as an abort, so the reader's own text is reported
  // instead of curl's.
  std::string errorText(CURLcode rc) const {
    if (!body.error.empty()) return body.error;
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf.data();
    return text;
  }
};

// Only the primary connection socket is opened, and only for an admitted address. Curl sees any
// other purpose or a refused peer as a socket it could not open.
curl_socket_t openAdmittedSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* req = static_cast<const HttpRequest*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !req->admitPeer(address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

// HEAD sends no body. PUT and POST send the body with its size, taken from bodySize for a reader
// or from the string length otherwise. GET is curl's default, and any other method is sent as a
// custom verb.
void setMethod(Exchange& x) {
  CURL* h = x.easy.get();
  const HttpRequest& req = *x.req;
  const bool hasBody = req.bodyReader || !req.body.empty();
  const curl_off_t size = req.bodyReader ? req.bodySize : static_cast<curl_off_t>(req.body.size());
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // PUT and POST always get the read callbacks. A bodiless PUT therefore reads 0 bytes from the
  // empty string and goes out with length 0.
  if (hasBody || req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &x.body);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x.body);
  }
}

// Every callback's data points into x, so x must not move after this call, and req must outlive
// it. The call fails when the easy handle could not be created or a header line could not be
// added.
bool configure(Exchange& x, const HttpRequest& req, CURLSH* share) {
  if (!x.easy) return false;
  x.req = &req;
  x.body.req = &req;
  x.headerState.response = &x.response;
  CURL* h = x.easy.get();
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Curl installs no signal handlers and raises no signals for this handle.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the signed path must go out unchanged
  // Only http and https URLs are accepted.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, req.connectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, req.timeoutSeconds);
  // Without an overall limit a stalled peer still does not hang a request forever.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together: a transfer averaging under 1 byte per second over 300 seconds is aborted.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 300L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBlockSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBlockSize);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf.data());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x.headerState);
  if (req.admitPeer) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openAdmittedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &req);
  }
  // When an append fails, the partial list is freed and configure fails, so nothing is leaked.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return false;
    }
    list = next;
  }
  // curl would add a form content type to every POST; S3 bodies are XML or nothing.
  if (req.method == "POST") list = curl_slist_append(list, "Content-Type: application/xml");
  // The list goes into x.headers, which outlives the easy handle that refers to it.
  x.headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.headers.get());
  // This runs last because the read callbacks point at x.body, which was bound above.
  setMethod(x);
  return true;
}

struct SinkState {
  Exchange* x = nullptr;
  const BodySink* sink = nullptr;
};

// The status is checked per block, once the head has set it. A sink that returns false makes this
// return 0, which curl treats as a write error that ends the transfer. Non-2xx blocks, and 2xx
// blocks with no sink, are kept in the response, capped.
std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<SinkState*>(user);
  const std::size_t len = size * n;
  if (isSuccess(s->x->response.status) && s->sink != nullptr && *s->sink) {
    return (*s->sink)(data, len) ? len : 0;
  }
  keepBody(s->x->response.body, data, len);
  return len;
}

// A response pulled by the reader; the transfer runs on a multi handle driven from Read.
class CurlStream final : public ResponseStream {
 public:
  // The request is copied, so the exchange's pointers refer to this copy and not to the caller's.
  // shared_ keeps the share alive as long as the easy handle may use it.
  CurlStream(std::shared_ptr<Transport::Shared> shared, HttpRequest req)
      : shared_(std::move(shared)), req_(std::move(req)), multi_(curl_multi_init()) {}

  // The handle must leave the multi handle before either is cleaned up. Members are destroyed in
  // reverse order, so multi_ goes first, then x_, and shared_ last.
  ~CurlStream() override {
    if (added_) curl_multi_remove_handle(multi_.get(), x_.easy.get());
  }
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  // The exchange is configured against req_, the stream's own copy. Start then pumps until the
  // final head is complete or the transfer ends. A transfer that ends without error before that
  // still yields a stream.
  std::expected<void, TransportError> Start(CURLSH* share) {
    if (!multi_ || !configure(x_, req_, share)) {
      return std::unexpected(TransportError{"cannot set up the request"});
    }
    curl_easy_setopt(x_.easy.get(), CURLOPT_WRITEFUNCTION, &CurlStream::onData);
    curl_easy_setopt(x_.easy.get(), CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_.get(), x_.easy.get()) != CURLM_OK) {
      return std::unexpected(TransportError{"cannot start the request"});
    }
    added_ = true;
    pumpUntil([this] { return x_.headerState.complete; });
    if (done_ && result_ != CURLE_OK) return std::unexpected(TransportError{x_.errorText(result_)});
    return {};
  }

  const HttpResponse& Head() const override { return x_.response; }

  // Unread bytes in pending_ are served first, up to n per call; for example, 16 KiB out of 1 MiB
  // waiting. Once they are used up, the buffer is reset. The call then reports the end or the
  // error, resumes a paused transfer, or pumps until data arrives or curl pauses.
  std::expected<std::size_t, std::string> Read(char* buf, std::size_t n) override {
    while (true) {
      if (offset_ < pending_.size()) {
        const std::size_t take = std::min(n, pending_.size() - offset_);
        std::memcpy(buf, pending_.data() + offset_, take);
        offset_ += take;
        return take;
      }
      pending_.clear();
      offset_ = 0;
      if (done_) {
        if (result_ != CURLE_OK) return std::unexpected(x_.errorText(result_));
        return 0;
      }
      // Resuming may call onData at once with the held block; the loop then serves it.
      if (paused_) {
        paused_ = false;
        curl_easy_pause(x_.easy.get(), CURLPAUSE_CONT);  // may deliver the held block at once
        continue;
      }
      pumpUntil([this] { return offset_ < pending_.size() || paused_; });
    }
  }

  // onData already keeps non-2xx bodies and never queues them, so Read yields nothing for them. A
  // 2xx rest is kept here, under the same cap.
  std::expected<void, TransportError> Drain() override {
    std::array<char, 16 * 1024> sink{};
    while (true) {
      auto got = Read(sink.data(), sink.size());
      if (!got) return std::unexpected(TransportError{got.error()});
      if (*got == 0) return {};
      if (!isSuccess(x_.response.status)) continue;
      keepBody(x_.response.body, sink.data(), *got);
    }
  }

 private:
  // Error bodies skip the queue and are kept directly. A 2xx block pauses the transfer when unread
  // bytes have reached the high-water mark. Otherwise the consumed prefix is dropped first: 1.2
  // MiB pending with 0.3 MiB read becomes 0.9 MiB before the block is appended.
  static std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<CurlStream*>(user);
    const std::size_t len = size * n;
    if (!isSuccess(self->x_.response.status)) {
      keepBody(self->x_.response.body, data, len);
      return len;
    }
    if (self->pending_.size() - self->offset_ >= kHighWater) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this block and hands it over on resume
    }
    if (self->offset_ > 0) {
      self->pending_.erase(0, self->offset_);
      self->offset_ = 0;
    }
    self->pending_.append(data, len);
    return len;
  }

  // A multi handle failure is recorded as CURLE_FAILED_INIT, so Start and Read report it like any
  // failed transfer.
  template <class Ready>
  void pumpUntil(Ready ready) {
    while (!done_ && !ready()) {
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
        finish(CURLE_FAILED_INIT);
        return;
      }
      collectDone();
      // This is checked before polling, so a condition already met does not wait up to 1000 ms for
      // socket activity.
      if (done_ || ready()) return;
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
  }

  // Only completion messages matter, and with one easy handle there is at most one.
  void collectDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
    }
  }

  void finish(CURLcode rc) {
    done_ = true;
    result_ = rc;
  }

  std::shared_ptr<Transport::Shared> shared_;
  HttpRequest req_;
  Exchange x_;
  MultiPtr multi_;
  bool added_ = false;
  // Queued 2xx bytes; the reader has consumed the first offset_ of them.
  std::string pending_;
  std::size_t offset_ = 0;
  // Set by onData when it returned the pause code; Read clears it when resuming.
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

// Every handle this transport creates, streams included, uses the same share.
Transport::Transport() {
  globalInit();
  shared_ = std::make_shared<Shared>();
}

Transport::~Transport() = default;

// One blocking exchange. HTTP error statuses are answers, not transport errors: they come back as
// responses with their bodies kept. A refusing sink or a body reader's failure makes the exchange
// fail.
std::expected<HttpResponse, TransportError> Transport::Perform(const HttpRequest& req,
                                                               const BodySink& sink) {
  Exchange x;
  if (!configure(x, req, shared_->get())) {
    return std::unexpected(TransportError{"cannot set up the request"});
  }
  SinkState state{&x, &sink};
  curl_easy_setopt(x.easy.get(), CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(x.easy.get(), CURLOPT_WRITEDATA, &state);
  const CURLcode rc = curl_easy_perform(x.easy.get());
  if (rc != CURLE_OK) return std::unexpected(TransportError{x.errorText(rc)});
  return std::move(x.response);
}

std::expected<std::unique_ptr<ResponseStream>, TransportError> Transport::Open(
    const HttpRequest& req) {
  // Start runs here, so the caller receives a stream whose head is already filled in, or the
  // error.
  auto stream = std::make_unique<CurlStream>(shared_, req);
  auto started = stream->Start(shared_->get());
  if (!started) return std::unexpected(started.error());
  return stream;
}

}  // namespace platform::s3
