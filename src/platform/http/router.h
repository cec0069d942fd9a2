// The request router. Routes are tried in the order they were added and the first whose path
// template and method list match wins. A sub-router for a path prefix is one route of its parent:
// it matches only when one of its own routes matches, else the parent goes on with its next
// route (so a public router registered later under the same prefix gets what a protected one
// does not know). Middleware of a router wraps only the handlers of routes matched inside it.
// A path that some route knew but with another method, and nothing later matched, is 405 with an
// empty body and an Allow header; anything else unmatched goes to the not-found handler. A route
// that takes GET also takes HEAD (the server sends the answer without its body).
//
// Templates are literal segments and "{name}" segments, each matching one non-empty segment
// (no "/") that the handler reads with Request::Var. The tree is built before serving and only
// read afterwards, so requests share it without locks.
//
// The server asks the router once per request, right after its header is read, for the
// request's plan (Plan): the body the route takes (BodyRule), the refusal that the request alone
// decides (a 405, the outermost middleware's precheck), the admission its middleware gives a
// form before the body is read (so that nobody without a session makes us spool a form), the
// middleware's check without blocking, and the handler with where it runs. Handlers that never
// block (files of the front-end, fixed answers) run on the I/O thread that read the request,
// so a stalled store never delays them; so does an inline handler behind a middleware whose
// check without blocking admitted the request. A middleware's own run always blocks as it
// pleases: it never runs on the I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

using Handler = std::function<Response(Request&)>;

// What a route takes as its body. Other bodies are held in memory up to the server's limit
// (JSON); only a form route takes a multipart form, which the server streams to its parser.
struct BodyRule {
  bool form = false;
  std::uint64_t limit = 0;  // bytes; 0: the server's limit for the kind of body
  // Runs on a form request that the route's middleware admitted, before its body is read (on a
  // worker, with what the middleware left in the request): it may choose where file parts go
  // (Request::SetFileTargets), or refuse the request from its head (its answer; the body is
  // never read then).
  std::function<std::optional<Response>(Request&)> admitted = {};
};

// What a middleware calls to run the rest of the chain (the next middleware or the handler).
class Next {
 public:
  Response operator()(Request& r) const { return call_(ctx_, r); }

 private:
  friend class RoutePlan;
  using Call = Response (*)(const void*, Request&);
  Next(const void* ctx, Call call) : ctx_(ctx), call_(call) {}
  const void* ctx_;
  Call call_;
};

// The part of a middleware that needs nothing but the request and never blocks: the refusal the
// middleware would give anyway (same answer, no side effect), or nothing when only the
// middleware itself can tell.
using Precheck = std::function<std::optional<Response>(const Request&)>;

// What a middleware's check without blocking found: a refusal (its answer), the request let
// through (with what the middleware hands on left in the request), or nothing sure, so that the
// middleware itself must run (on a worker).
struct Admission {
  enum class Verdict { Refused, Admitted, Undecided } verdict = Verdict::Undecided;
  Response answer;  // Refused
};
using AdmissionDone = std::move_only_function<void(Admission)>;
// The part of a middleware that decides on the I/O thread without blocking it: it starts the
// non-blocking reads it needs and calls `done` once, on that thread, later or at once. Whatever
// it finds must be what the middleware would decide; it may always say Undecided.
using NonBlockingCheck = std::function<void(Request&, AdmissionDone done)>;

// Runs before the handler; answers itself (a refusal) or returns next(r). A precheck, when set,
// lets the router refuse without running it (and without a worker); a non-blocking check lets
// it admit or refuse on the I/O thread.
struct Middleware {
  template <class F>
    requires std::is_invocable_r_v<Response, F&, Request&, const Next&>
  Middleware(F f, Precheck pre = {},  // NOLINT: converts from any middleware callable
             NonBlockingCheck quick = {})
      : run(std::move(f)), precheck(std::move(pre)), nonBlocking(std::move(quick)) {}

  Response operator()(Request& r, const Next& next) const { return run(r, next); }

  std::function<Response(Request&, const Next&)> run;
  Precheck precheck;
  NonBlockingCheck nonBlocking;
  // Headers that every answer of a route it guards carries, its own refusals included, unless
  // the answer sets that header itself: what makes an answer depend on the caller (a session,
  // a pass) is what tells shared caches not to hand it to someone else.
  Headers answerHeaders;
};

// Where a handler runs. One that never blocks (no store, no lock held by others, no waiting on
// another thread: a static file, a fixed answer) may run on the I/O thread; every other handler
// runs on a worker.
enum class Runs { OnWorker, Inline };

class Router;

// What a request needs, made once from its header (Router::Plan) and driven by the server in
// this order: the body rule; the refusal from the request alone; for a form, the admission
// before its body; once the body is in, the check without blocking; then the handler, inline
// or on a worker. It holds what the router matched and what an admission learned (that the
// middleware passed the request, and the headers it added to its answer); what the middleware
// hands to the handler travels in Request::Attrs. It points into the router, which outlives it.
class RoutePlan {
 public:
  // The plan of a server without a router: any body, no checks, `handler` on a worker.
  explicit RoutePlan(const Handler& handler);

  const BodyRule& Body() const { return *body_; }

  // The answer that needs nothing but the request and never blocks: the 405 of a known path,
  // the not-found answer when the router has no handler for it, or the refusal of the outermost
  // middleware's precheck (one that lets a request pass says nothing of what the middleware,
  // and so the ones inside it, will answer). For a form route asked before the body is read,
  // for others after.
  std::optional<Response> Refusal(const Request& r) const;

  // True when a form's body waits for the admission of the route's middleware (AdmitForm).
  bool AdmitsForm() const { return admitsForm_; }
  // Runs the middleware of the route before the form's body is read, on a worker: their
  // refusal, or nothing once every one passed the request on; then the body rule's `admitted`.
  std::optional<Response> AdmitForm(Request& r);

  // True when the route, which takes no form, is guarded by a single middleware that can check
  // without blocking and nothing decided the request yet.
  bool ChecksWithoutBlocking() const;
  // Starts that check on the I/O thread; `done` gets its verdict there. For an admitted
  // request the caller marks the plan admitted (MarkAdmitted): only the handler runs then.
  void CheckWithoutBlocking(Request& r, AdmissionDone done) const;
  void MarkAdmitted() { admitted_ = true; }

  // Where the handler runs now: inline only for a handler registered inline (it takes no form)
  // that no middleware guards or whose middleware already admitted the request.
  Runs RunsOn() const;
  // The handler's answer when it runs inline (RunsOn), given on the I/O thread; nothing when a
  // worker must run the request. Never runs a middleware.
  std::optional<Response> AnswerInline(Request& r) const;
  // Runs what is left, on a worker: for an admitted request the handler alone, with what the
  // middleware added to its own answer (renewed cookies) before the handler's headers; else
  // the fixed answer, or the middleware and the handler.
  Response Run(Request& r) const;

 private:
  friend class Router;
  using MiddlewareList = boost::container::small_vector<const Middleware*, 8>;
  enum class Fixed : std::uint8_t { None, MethodNotAllowed, NotFound };
  RoutePlan() = default;

  static Response runChain(const MiddlewareList& chain, std::size_t index, const Handler& handler,
                           Request& r);
  // Adds the answer headers of the middleware guarding the route.
  static void stamp(const MiddlewareList& chain, Response& res);

  const BodyRule* body_ = nullptr;
  Fixed fixed_ = Fixed::None;
  const Handler* handler_ = nullptr;
  MiddlewareList middleware_;  // outermost first
  Runs runs_ = Runs::OnWorker;
  bool admitsForm_ = false;
  bool admitted_ = false;
  Headers admittedHeaders_;
  std::string allow_;  // the Allow header of a 405
};

using RouterPtr = std::shared_ptr<Router>;

class Router {
 public:
  // A router for the prefix (empty for the root). Sub-routers come from PathPrefix.
  explicit Router(std::string prefix = {});
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for the path below this router's prefix ("" matches the prefix itself); with an
  // empty method list it matches every method.
  Router& Handle(std::string_view path, Handler h, std::vector<std::string> methods = {},
                 BodyRule body = {});
  // The same for a handler that never blocks: it takes no form and runs on the I/O thread.
  Router& HandleInline(std::string_view path, Handler h, std::vector<std::string> methods = {});
  Router& Get(std::string_view path, Handler h) { return Handle(path, std::move(h), {"GET"}); }
  Router& Post(std::string_view path, Handler h) { return Handle(path, std::move(h), {"POST"}); }
  // A POST route that takes a multipart form (uploads).
  Router& PostForm(std::string_view path, Handler h) {
    return Handle(path, std::move(h), {"POST"}, BodyRule{.form = true});
  }
  Router& Put(std::string_view path, Handler h) { return Handle(path, std::move(h), {"PUT"}); }
  Router& Patch(std::string_view path, Handler h) { return Handle(path, std::move(h), {"PATCH"}); }
  Router& Delete(std::string_view path, Handler h) {
    return Handle(path, std::move(h), {"DELETE"});
  }

  // A route that matches this router's prefix + prefix and every path below it at a segment
  // boundary ("/static" and "/static/a.txt", not "/staticsub/a.txt"), e.g. a file tree.
  Router& HandlePrefix(std::string_view prefix, Handler h, std::vector<std::string> methods = {},
                       Runs runs = Runs::OnWorker);

  // A new sub-router for this router's prefix + prefix, added here as the next route.
  RouterPtr PathPrefix(std::string_view prefix);

  // Adds a middleware; the first added runs outermost. A parent's middleware runs outside its
  // sub-routers' middleware.
  Router& Use(Middleware m);

  // The answer when no route matched (only the router that Dispatch is called on uses it);
  // by default 404 "404 page not found".
  Router& NotFound(Handler h, Runs runs = Runs::OnWorker);

  // The full prefix of this router ("/api/files").
  const std::string& Prefix() const { return prefix_; }

  // Matches the request's method and path, fills its path variables and returns what the
  // request needs (RoutePlan). Called once per request; the plan points into this router.
  RoutePlan Plan(Request& r) const;

  // Plans the request and runs it through in one go, every step on the calling thread (tests,
  // servers without a plan of their own).
  Response Dispatch(Request& r) const;

  // Every route in the order it is tried, sub-routers' routes in their place: once per method,
  // "*" for a route that takes every method, and a prefix route's path ending in "/*". For
  // tools and tests that list what the server answers; the not-found handler is not a route.
  void EachRoute(
      const std::function<void(std::string_view method, std::string_view path)>& visit) const;

 private:
  struct Segment {
    std::string text;
    bool variable = false;  // "{name}": text is the name
  };
  struct Route {
    enum class Kind { Exact, Prefix, Sub } kind = Kind::Exact;
    std::string pattern;  // the full template, or the full prefix
    std::vector<Segment> segments;
    std::vector<std::string> methods;
    Handler handler;
    RouterPtr sub;
    BodyRule body;
    Runs runs = Runs::OnWorker;
  };
  // What matching found for a request's method and path.
  struct Match {
    const Route* route = nullptr;  // null when none matched
    boost::container::small_vector<const Router*, 4> routers;  // innermost first
    bool methodMismatch = false;
    boost::container::small_vector<std::string_view, 4> allowed;  // the methods the path takes
  };
  using PathSegments = boost::container::small_vector<std::string_view, 8>;

  bool match(const PathSegments& path, std::string_view fullPath, const std::string& method,
             Match& m, Params& vars) const;
  static bool matchSegments(const Route& route, const PathSegments& path, Params& vars);
  static bool methodAllowed(const Route& route, const std::string& method);
  static void noteAllowed(const Route& route, Match& m);

  std::string prefix_;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  Handler notFound_;
  Runs notFoundRuns_ = Runs::OnWorker;
};

// Joins a prefix and a path as templates are joined: one "/" between them, never two.
std::string JoinRoutePath(std::string_view prefix, std::string_view path);

}  // namespace platform::http
