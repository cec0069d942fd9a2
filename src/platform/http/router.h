// The request router. Routes are tried in the order they were added and the first whose path
// template and method list match wins. A sub-router for a path prefix is one route of its parent:
// it matches only when one of its own routes matches, else the parent goes on with its next
// route (so a public router registered later under the same prefix gets what a protected one
// does not know). Middleware of a router wraps only the handlers of routes matched inside it.
// A path that some route knew but with another method, and nothing later matched, is 405 with an
// empty body; anything else unmatched goes to the not-found handler.
//
// Templates are literal segments and "{name}" segments, each matching one non-empty segment
// (no "/") that the handler reads with Request::Var. The tree is built before serving and only
// read afterwards, so requests share it without locks.
//
// Each route declares the body it takes (BodyRule): the server asks BodyRuleFor once the header
// is read, before any byte of the body, and for a form route runs Admit (the route's middleware)
// before it streams the form in, so that nobody without a session makes us spool a form.
//
// Routes whose handlers never block (files of the front-end, fixed answers) and middleware
// refusals that the request alone decides (no session cookie) are answered by AnswerInline on
// the I/O thread that read the request; everything else goes to a worker, so a stalled store
// never delays them. A middleware may also check without blocking (AdmitWithoutBlocking): then
// its refusal, and an inline handler behind it, are answered on the I/O thread too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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
  // (Request::SetFileTargets).
  std::function<void(Request&)> admitted = {};
};

// What a middleware calls to run the rest of the chain (the next middleware or the handler).
class Next {
 public:
  Response operator()(Request& r) const { return call_(ctx_, r); }

 private:
  friend class Router;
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
};

// How the router's non-blocking admission ends: the answer when it has one (a refusal, or what
// an inline handler answered), nothing when a worker must go on with the request.
using AdmittedDone = std::move_only_function<void(std::optional<Response>)>;

// Where a handler runs. One that never blocks (no store, no lock held by others, no waiting on
// another thread: a static file, a fixed answer) may run on the I/O thread; every other handler
// runs on a worker.
enum class Runs { OnWorker, Inline };

class Router;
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

  // Matches the request, fills its path variables and runs the handler through the
  // middleware of every router on the way.
  // For a request admitted by Admit, only the handler runs, and what the middleware added to
  // its own answer (renewed cookies) comes before the handler's headers.
  Response Dispatch(Request& r) const;

  // The body rule of the route the request's method and path match; the default rule when none.
  // Like the calls below, it keeps what it matched in the request, so the next call does not
  // match again.
  BodyRule BodyRuleFor(Request& r) const;

  // Runs the middleware of the route the request matches, before its body is read: their
  // refusal, or nothing once every one passed the request on (Dispatch then runs the handler).
  std::optional<Response> Admit(Request& r) const;

  // The answer of a request that needs no worker: the 405 of a known path, a refusal by the
  // prechecks of its middleware (outermost first, as far as each middleware has one), or the
  // answer of an inline handler that no middleware guards; nothing when a worker must run it.
  // Called before the body is read only for form routes, whose handlers never run inline.
  std::optional<Response> AnswerInline(Request& r) const;

  // For a request whose body is read and that AnswerInline left to a worker: when its route is
  // guarded by a single middleware with a non-blocking check (and takes no form), starts that
  // check and returns true; `done` then gets the refusal, or for an admitted request the answer
  // of an inline handler, run there and then; or nothing: Dispatch runs what is left (only the
  // handler of an admitted request, the whole chain of an undecided one). False, and `done`
  // dropped, when there is no such check.
  bool AdmitWithoutBlocking(Request& r, AdmittedDone done) const;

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
  using Match = detail::RouteMatch;
  using PathSegments = boost::container::small_vector<std::string_view, 8>;
  using MiddlewareList = boost::container::small_vector<const Middleware*, 8>;
  struct Chain;
  struct Step;
  static Response runChain(const Chain& chain, std::size_t index, Request& r);
  static Response callStep(const void* ctx, Request& r);

  bool match(const PathSegments& path, std::string_view fullPath, const std::string& method,
             Match& m, Params& vars) const;
  static bool matchSegments(const Route& route, const PathSegments& path, Params& vars);
  static bool methodAllowed(const Route& route, const std::string& method);
  // The request's match, made on the first call and kept in the request.
  const Match& find(Request& r) const;
  static const Route* routeOf(const Match& m) { return static_cast<const Route*>(m.route); }
  static MiddlewareList middlewareOf(const Match& m);
  // The first of middlewareOf(m), without building the list; null when there is none.
  static const Middleware* outermostMiddleware(const Match& m);
  // The only one of middlewareOf(m); null when there is none or more than one.
  static const Middleware* soleMiddleware(const Match& m);

  std::string prefix_;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  Handler notFound_;
  Runs notFoundRuns_ = Runs::OnWorker;
};

// Joins a prefix and a path as templates are joined: one "/" between them, never two.
std::string JoinRoutePath(std::string_view prefix, std::string_view path);

}  // namespace platform::http
