// A request's way through a connection, driven in one place (proceed) by the plan the router
// made from its header: a form route's refusal, or its middleware's admission on a worker,
// comes before any byte of the form; once the body is in, what needs no worker is answered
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

// Runs a step of the plan that calls into the routes' code (a handler, a middleware, a
// precheck); a failure of it is logged and answered 500.
template <class F>
auto guarded(const ErrorReporter& onError, std::string_view what, const Request& req, F&& step)
    -> decltype(step()) {
  const auto failed = [&] {
    return "http: " + std::string(what) + " " + std::string(req.Method()) + " " +
           pathForLog(req.Path()) + " failed";
  };
  try {
    return step();
  } catch (const std::exception& e) {
    onError(failed() + ": " + e.what());
  } catch (...) {
    onError(failed());
  }
  return Response::Error(500, "Internal Server Error");
}

}  // namespace

template <class Stream>
void Session<Stream>::Start() {
  headerWait_.Enter();
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest().expires_after(headerTimeout());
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

// The order in which a request goes from its header to its answer.
template <class Stream>
void Session<Stream>::proceed(Step step) {
  Request& req = *request_;
  const ErrorReporter& onError = shared_.options.onError;
  switch (step) {
    case Step::Header:
      plan_.emplace(shared_.options.plan ? shared_.options.plan(req) : RoutePlan(shared_.handler));
      if (headerIsWhole()) {
        return proceed(Step::BodyRead);
      }
      if (auto refused = chooseBody(plan_->Body())) {
        return *refused == 503 ? answerAndClose(503, "503 Service Unavailable")
                               : answerAndClose(413, "413 Request Entity Too Large");
      }
      // Nobody the route's middleware refuses from the request alone (no session cookie) makes
      // us read a body, let alone spool a form.
      if (auto refusal =
              guarded(onError, "inline answer for", req, [&] { return plan_->Refusal(req); })) {
        return refuseBeforeBody(std::move(*refusal));
      }
      if (form_ && plan_->AdmitsForm()) {
        return admitForm();
      }
      [[fallthrough]];
    case Step::Admitted:
      return startBody();
    case Step::BodyRead:
      if (auto refusal =
              guarded(onError, "inline answer for", req, [&] { return plan_->Refusal(req); })) {
        return answerHere(std::move(*refusal));
      }
      if (plan_->ChecksWithoutBlocking()) {
        return checkWithoutBlocking();
      }
      [[fallthrough]];
    case Step::Checked:
      if (auto answer = guarded(onError, "inline answer for", req,
                                [&] { return plan_->AnswerInline(req); })) {
        return answerHere(std::move(*answer));
      }
      return toWorker();
  }
}

// The route's middleware (the session check) runs on a worker before any byte of the form is
// read; its refusal is the answer, and the unread body ends the connection.
template <class Stream>
void Session<Stream>::admitForm() {
  shared_.pool.Submit([self = this->shared_from_this()] {
    Request& req = *self->request_;
    auto refusal = guarded(self->shared_.options.onError, "admission of", req,
                           [&] { return self->plan_->AdmitForm(req); });
    net::post(self->stream_.get_executor(), [self, refusal = std::move(refusal)]() mutable {
      if (refusal) {
        return self->refuseBeforeBody(std::move(*refusal));
      }
      if (self->request_->FileTargets()) {
        self->form_->SetFileTargets(self->request_->FileTargets(),
                                    self->request_->FileTargetLookups());
      }
      self->proceed(Step::Admitted);
    });
  });
}

template <class Stream>
void Session<Stream>::refuseBeforeBody(Response refusal) {
  dropForm();
  plan_.reset();
  keepAlive_ = false;
  bodyUnread_ = true;
  write(std::move(refusal));
}

// The request stays here while its middleware checks it without blocking: on the loop thread,
// so nothing else of this connection runs meanwhile.
template <class Stream>
void Session<Stream>::checkWithoutBlocking() {
  plan_->CheckWithoutBlocking(*request_, [self = this->shared_from_this()](Admission a) {
    switch (a.verdict) {
      case Admission::Verdict::Refused:
        return self->answerHere(std::move(a.answer));
      case Admission::Verdict::Admitted:
        self->plan_->MarkAdmitted();  // only the handler is left to run
        [[fallthrough]];
      case Admission::Verdict::Undecided:
        return self->proceed(Step::Checked);
    }
  });
}

// On the strand: an answer given without a worker.
template <class Stream>
void Session<Stream>::answerHere(Response res) {
  request_.reset();
  plan_.reset();
  deliver(std::move(res));
}

template <class Stream>
void Session<Stream>::toWorker() {
  shared_.pool.Submit([self = this->shared_from_this(), r = std::move(*request_),
                       plan = std::move(*plan_)]() mutable {
    self->handle(std::move(r), std::move(plan));
  });
  request_.reset();
  plan_.reset();
}

// On a worker.
template <class Stream>
void Session<Stream>::handle(Request req, RoutePlan plan) {
  Response res =
      guarded(shared_.options.onError, "handler for", req, [&] { return plan.Run(req); });
  if (streamed(res)) {
    return stream(std::move(res));
  }
  // A form no handler took is removed before the answer leaves, not some time after it.
  req = Request();
  net::post(stream_.get_executor(), [self = this->shared_from_this(),
                                     r = std::move(res)]() mutable { self->write(std::move(r)); });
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
template void Session<PlainStream>::proceed(Step step);
template void Session<PlainStream>::admitForm();
template void Session<PlainStream>::refuseBeforeBody(Response refusal);
template void Session<PlainStream>::checkWithoutBlocking();
template void Session<PlainStream>::answerHere(Response res);
template void Session<PlainStream>::toWorker();
template void Session<PlainStream>::handle(Request req, RoutePlan plan);
template void Session<PlainStream>::deliver(Response res);
template void Session<TlsStream>::Start();
template void Session<TlsStream>::proceed(Step step);
template void Session<TlsStream>::admitForm();
template void Session<TlsStream>::refuseBeforeBody(Response refusal);
template void Session<TlsStream>::checkWithoutBlocking();
template void Session<TlsStream>::answerHere(Response res);
template void Session<TlsStream>::toWorker();
template void Session<TlsStream>::handle(Request req, RoutePlan plan);
template void Session<TlsStream>::deliver(Response res);

}  // namespace platform::http::detail
