// A request's way through a connection: once its header is read, a form route's middleware runs
// on a worker before any byte of the form; once the body is in, what needs no worker is answered
// here on the I/O thread (and what a middleware can check without blocking is checked here),
// the rest goes to the worker pool, whose answer comes back to the connection's strand.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/detail/session.h"

namespace platform::http::detail {

std::string pathForLog(std::string_view path) {
  std::size_t end = 0;
  for (int segment = 0; segment < 2 && end != std::string_view::npos; ++segment) {
    end = path.find('/', end + 1);
  }
  if (end == std::string_view::npos) {
    return std::string(path);
  }
  return std::string(path.substr(0, end)) + "/...";
}

namespace {

Response runHandler(const Handler& handler, Request& req, const ErrorReporter& onError) {
  const auto failed = [&req] {
    return "http: handler for " + std::string(req.Method()) + " " + pathForLog(req.Path()) +
           " failed";
  };
  try {
    return handler(req);
  } catch (const std::exception& e) {
    onError(failed() + ": " + e.what());
  } catch (...) {
    onError(failed());
  }
  return Response::Error(500, "Internal Server Error");
}

// The admission of a form route; a failure of it refuses the form.
std::optional<Response> runAdmit(const ServerOptions& options, Request& req) {
  const auto failed = [&req] {
    return "http: admission of " + std::string(req.Method()) + " " + pathForLog(req.Path()) +
           " failed";
  };
  try {
    return options.admit(req);
  } catch (const std::exception& e) {
    options.onError(failed() + ": " + e.what());
  } catch (...) {
    options.onError(failed());
  }
  return Response::Error(500, "Internal Server Error");
}

}  // namespace

template <class Stream>
void Session<Stream>::Start() {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest().expires_after(shared_.options.headerTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this()](const beast::error_code& ec) {
                              if (ec) {
                                return self->closeNow();
                              }
                              self->doRead();
                            });
  } else {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->doRead(); });
  }
}

template <class Stream>
BodyRule Session<Stream>::bodyRule() {
  if (!shared_.options.bodyRule) {
    return BodyRule{.form = true};
  }
  return shared_.options.bodyRule(*request_);
}

// The route's middleware (the session check) runs on a worker before any byte of the form is
// read; its refusal is the answer, and the unread body ends the connection.
template <class Stream>
void Session<Stream>::admitForm(bool expectsContinue) {
  if (auto refusal = answerInline(*request_)) {
    return refuseForm(std::move(*refusal));
  }
  shared_.pool.Submit([self = this->shared_from_this(), expectsContinue] {
    auto refusal = runAdmit(self->shared_.options, *self->request_);
    net::post(self->stream_.get_executor(),
              [self, expectsContinue, refusal = std::move(refusal)]() mutable {
                if (refusal) {
                  return self->refuseForm(std::move(*refusal));
                }
                if (self->request_->FileTargets()) {
                  self->form_->SetFileTargets(self->request_->FileTargets());
                }
                self->startBody(expectsContinue);
              });
  });
}

template <class Stream>
void Session<Stream>::refuseForm(Response refusal) {
  dropForm();
  keepAlive_ = false;
  bodyUnread_ = true;
  write(std::move(refusal));
}

// On the strand: the router's answer when the request needs no worker.
template <class Stream>
std::optional<Response> Session<Stream>::answerInline(Request& req) {
  if (!shared_.options.answerInline) {
    return std::nullopt;
  }
  try {
    return shared_.options.answerInline(req);
  } catch (const std::exception& e) {
    shared_.options.onError("http: inline answer for " + std::string(req.Method()) + " " +
                            pathForLog(req.Path()) + " failed: " + e.what());
  } catch (...) {
    shared_.options.onError("http: inline answer for " + std::string(req.Method()) + " " +
                            pathForLog(req.Path()) + " failed");
  }
  return Response::Error(500, "Internal Server Error");
}

template <class Stream>
void Session<Stream>::dispatch() {
  if (auto res = answerInline(*request_)) {
    request_.reset();
    return deliver(std::move(*res));
  }
  // The request stays here while its middleware checks it without blocking: on the loop
  // thread, so nothing else of this connection runs meanwhile.
  if (shared_.options.admitInline &&
      shared_.options.admitInline(
          *request_, [self = this->shared_from_this()](std::optional<Response> res) {
            self->onAdmission(std::move(res));
          })) {
    return;
  }
  toWorker();
}

template <class Stream>
void Session<Stream>::onAdmission(std::optional<Response> res) {
  if (res) {
    request_.reset();
    return deliver(std::move(*res));
  }
  toWorker();
}

template <class Stream>
void Session<Stream>::toWorker() {
  shared_.pool.Submit([self = this->shared_from_this(), r = std::move(*request_)]() mutable {
    self->handle(std::move(r));
  });
  request_.reset();
}

// On a worker.
template <class Stream>
void Session<Stream>::handle(Request req) {
  Response res = runHandler(shared_.handler, req, shared_.options.onError);
  if (streamed(res)) {
    return stream(std::move(res));
  }
  // A form no handler took is removed before the answer leaves, not some time after it.
  req = Request();
  net::post(stream_.get_executor(),
            [self = this->shared_from_this(), r = std::move(res)]() mutable {
              self->write(std::move(r));
            });
}

// On the strand: an answer made here.
template <class Stream>
void Session<Stream>::deliver(Response res) {
  if (streamed(res)) {
    return stream(std::move(res));
  }
  write(std::move(res));
}

// Defined here, so instantiated here for both kinds of connection.
template void Session<PlainStream>::Start();
template BodyRule Session<PlainStream>::bodyRule();
template void Session<PlainStream>::admitForm(bool expectsContinue);
template void Session<PlainStream>::refuseForm(Response refusal);
template std::optional<Response> Session<PlainStream>::answerInline(Request& req);
template void Session<PlainStream>::dispatch();
template void Session<PlainStream>::onAdmission(std::optional<Response> res);
template void Session<PlainStream>::toWorker();
template void Session<PlainStream>::handle(Request req);
template void Session<PlainStream>::deliver(Response res);
template void Session<TlsStream>::Start();
template BodyRule Session<TlsStream>::bodyRule();
template void Session<TlsStream>::admitForm(bool expectsContinue);
template void Session<TlsStream>::refuseForm(Response refusal);
template std::optional<Response> Session<TlsStream>::answerInline(Request& req);
template void Session<TlsStream>::dispatch();
template void Session<TlsStream>::onAdmission(std::optional<Response> res);
template void Session<TlsStream>::toWorker();
template void Session<TlsStream>::handle(Request req);
template void Session<TlsStream>::deliver(Response res);

}  // namespace platform::http::detail
