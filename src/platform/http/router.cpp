/*
 * Holds the route table, matches a request's method and path against it, and turns the match into
 * a RoutePlan that the server steps through. Router::match walks routes in order, recursing into
 * sub-routers, records every route that knew the path but not the method, and on success lists the
 * routers passed through innermost first; Plan reverses that list into the outermost-first
 * middleware chain. RoutePlan then answers fixed refusals, runs prechecks, admissions and
 * non-blocking checks, and finally the middleware chain and handler, stamping each answer with the
 * guarding middleware's headers.
 */
#include "platform/http/router.h"

#include <algorithm>

namespace platform::http {

namespace {

// "/a/b/" → {"a", "b", ""}; the caller has checked the leading "/".
template <class Segments>
Segments splitPath(std::string_view path) {
  Segments out;
  // Drops the leading "/": "/a/b/" gives "a", "b", "" and "/" gives one empty segment; the views
  // point into `path`, which must outlive them.
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return out;
    }
    path.remove_prefix(slash + 1);
  }
}

std::string upper(std::string s) {
  // ASCII only: subtracting 32 maps 'a' to 'A' and leaves other bytes alone.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return s;
}

// Registered methods are uppercased once here; the request's method is compared as given.
std::vector<std::string> upperAll(std::vector<std::string> methods) {
  for (auto& m : methods) {
    m = upper(std::move(m));
  }
  return methods;
}

// The path is the prefix itself or lies below it: the prefix ends where a segment does.
bool underPrefix(std::string_view path, std::string_view prefix) {
  // With prefix "/static": "/static" and "/static/a.txt" pass, "/staticsub" fails; a prefix ending
  // in "/" accepts whatever follows.
  if (!path.starts_with(prefix)) {
    return false;
  }
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

// Middleware headers kept from an admission go in front of the handler's own, as the
// middleware itself would have put them.
void prependHeaders(const Headers& first, Response& res) {
  if (first.Empty()) {
    return;
  }
  // The handler's fields are appended raw after the middleware's, so a name both set appears
  // twice.
  Headers merged = first;
  for (const auto& [name, value] : res.Header().Fields()) {
    merged.AppendRaw(name, value);
  }
  res.Header() = std::move(merged);
}

}  // namespace

std::string JoinRoutePath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  // Only one slash is dropped at the seam: "/api/" and "/x" give "/api/x"; an empty prefix leaves
  // the path as is.
  if (!out.empty() && out.back() == '/' && path.starts_with('/')) {
    out.pop_back();
  }
  out += path;
  return out;
}

Router::Router(std::string prefix) : prefix_(std::move(prefix)) {}

Router& Router::Handle(std::string_view path, Handler h, std::vector<std::string> methods,
                       BodyRule body) {
  Route route;
  route.kind = Route::Kind::Exact;
  route.body = body;
  route.pattern = JoinRoutePath(prefix_, path);
  route.methods = upperAll(std::move(methods));
  route.handler = std::move(h);
  // A pattern without a leading "/" gets no segments, and matchSegments rejects a route with none,
  // so it never matches.
  if (route.pattern.starts_with('/')) {
    for (const auto seg : splitPath<std::vector<std::string_view>>(route.pattern)) {
      // "{}" is too short and stays a literal; "{id}" becomes a variable named "id".
      const bool variable = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
      route.segments.push_back(
          Segment{std::string(variable ? seg.substr(1, seg.size() - 2) : seg), variable});
    }
  }
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::HandleInline(std::string_view path, Handler h, std::vector<std::string> methods) {
  Handle(path, std::move(h), std::move(methods));
  // Relies on Handle having just pushed this route; the default BodyRule means the route takes no
  // form.
  routes_.back().runs = Runs::Inline;
  return *this;
}

Router& Router::HandlePrefix(std::string_view prefix, Handler h, std::vector<std::string> methods,
                             Runs runs) {
  Route route;
  route.kind = Route::Kind::Prefix;
  route.runs = runs;
  route.pattern = JoinRoutePath(prefix_, prefix);
  route.methods = upperAll(std::move(methods));
  route.handler = std::move(h);
  routes_.push_back(std::move(route));
  return *this;
}

RouterPtr Router::PathPrefix(std::string_view prefix) {
  Route route;
  route.kind = Route::Kind::Sub;
  route.sub = std::make_shared<Router>(JoinRoutePath(prefix_, prefix));
  // The route keeps the sub-router's full prefix as a quick filter before recursing into it.
  route.pattern = route.sub->prefix_;
  auto sub = route.sub;
  routes_.push_back(std::move(route));
  return sub;
}

Router& Router::Use(Middleware m) {
  middleware_.push_back(std::move(m));
  return *this;
}

Router& Router::NotFound(Handler h, Runs runs) {
  notFound_ = std::move(h);
  notFoundRuns_ = runs;
  return *this;
}

bool Router::methodAllowed(const Route& route, const std::string& method) {
  const auto takes = [&route](std::string_view m) {
    return std::find(route.methods.begin(), route.methods.end(), m) != route.methods.end();
  };
  // HEAD is GET without the body, which the server leaves out.
  return route.methods.empty() || takes(method) || (method == "HEAD" && takes("GET"));
}

// The methods a route takes, for the Allow header of a 405: HEAD wherever GET is.
void Router::noteAllowed(const Route& route, Match& m) {
  // Only reached for routes with a method list, since an empty one takes everything. Names collect
  // without repeats across routes: GET on one route and POST on another give "GET, HEAD, POST";
  // the views point into the routes' own method lists.
  m.methodMismatch = true;
  const auto add = [&m](std::string_view method) {
    if (std::find(m.allowed.begin(), m.allowed.end(), method) == m.allowed.end()) {
      m.allowed.emplace_back(method);
    }
  };
  for (const auto& method : route.methods) {
    add(method);
    if (method == "GET") add("HEAD");
  }
}

bool Router::matchSegments(const Route& route, const PathSegments& path, Params& vars) {
  // Counts must be equal: "/a/b/" has three segments and misses the template "/a/b".
  if (route.segments.size() != path.size() || route.segments.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto& seg = route.segments[i];
    if (seg.variable) {
      // "/users/" splits into "users" and "", which does not fill "/users/{id}".
      if (path[i].empty()) {
        return false;
      }
      vars.emplace_back(seg.text, std::string(path[i]));
    } else if (seg.text != path[i]) {
      return false;
    }
  }
  return true;
}

bool Router::match(const PathSegments& path, std::string_view fullPath, const std::string& method,
                   Match& m, Params& vars) const {
  for (const auto& route : routes_) {
    switch (route.kind) {
      case Route::Kind::Exact: {
        // A failed earlier route may have left variables behind.
        vars.clear();
        if (!matchSegments(route, path, vars)) {
          break;
        }
        if (!methodAllowed(route, method)) {
          noteAllowed(route, m);
          break;
        }
        m.route = &route;
        m.routers.push_back(this);
        return true;
      }
      case Route::Kind::Prefix:
        if (!underPrefix(fullPath, route.pattern)) {
          break;
        }
        if (!methodAllowed(route, method)) {
          noteAllowed(route, m);
          break;
        }
        vars.clear();
        m.route = &route;
        m.routers.push_back(this);
        return true;
      case Route::Kind::Sub:
        // starts_with is only a cheap filter; the recursive match decides. On success the
        // sub-router has already pushed itself, so the parent lands after it, keeping innermost
        // first; a method mismatch inside it still counts toward a 405.
        if (fullPath.starts_with(route.pattern) &&
            route.sub->match(path, fullPath, method, m, vars)) {
          m.routers.push_back(this);
          return true;
        }
        break;
    }
  }
  vars.clear();
  return false;
}

RoutePlan::RoutePlan(const Handler& handler) : handler_(&handler) {
  // A static rule keeps body_ valid for the plan's life; form=true lets this plan take any body.
  static const BodyRule anyBody{.form = true};
  body_ = &anyBody;
}

// Runs middleware `index` of the chain with a Next that runs the one after it.
Response RoutePlan::runChain(const MiddlewareList& chain, std::size_t index,
                             const Handler& handler, Request& r) {
  if (index == chain.size()) {
    return handler(r);
  }
  // The chain's next step, for the Next that the middleware gets.
  struct Step {
    const MiddlewareList* chain;
    std::size_t index;
    const Handler* handler;
  };
  // Next holds a pointer to this frame, so a middleware may call it only before it returns.
  const Step next{&chain, index + 1, &handler};
  // The lambda captures nothing, so it converts to the plain function pointer Next stores.
  const auto call = [](const void* ctx, Request& req) {
    const auto* step = static_cast<const Step*>(ctx);
    return runChain(*step->chain, step->index, *step->handler, req);
  };
  return (*chain[index])(r, Next(&next, call));
}

void RoutePlan::stamp(const MiddlewareList& chain, Response& res) {
  for (const Middleware* mw : chain) {
    for (const auto& [name, value] : mw->answerHeaders.Fields()) {
      // Outermost middleware first; a header already set, by the handler or an earlier middleware,
      // is kept.
      if (!res.Header().Has(name)) res.Header().Set(name, value);
    }
  }
}

std::optional<Response> RoutePlan::Refusal(const Request& r) const {
  switch (fixed_) {
    case Fixed::MethodNotAllowed: {
      Response res(405);
      res.Header().Set("Allow", allow_);
      return res;
    }
    case Fixed::NotFound:
      return Response::Error(404, "404 page not found");
    case Fixed::None:
      break;
  }
  // Only the outermost precheck is asked, and not once the request is admitted.
  if (admitted_ || middleware_.empty() || !middleware_.front()->precheck) {
    return std::nullopt;
  }
  auto refused = middleware_.front()->precheck(r);
  if (refused) stamp(middleware_, *refused);
  return refused;
}

std::optional<Response> RoutePlan::AdmitForm(Request& r) {
  bool passed = false;
  // Stands in for the handler: reaching it means every middleware passed the request on, and its
  // empty 200 collects the headers they add on the way out.
  const Handler pass = [&passed](Request&) {
    passed = true;
    return Response();
  };
  Response res = runChain(middleware_, 0, pass, r);
  if (!passed) {
    // A middleware answered itself, so its answer is the refusal.
    stamp(middleware_, res);
    return res;
  }
  if (body_->admitted) {
    // The body rule's hook can still refuse; admitted_ then stays false.
    if (auto refused = body_->admitted(r)) return refused;
  }
  admitted_ = true;
  // Kept so Run can put these headers before the handler's own.
  admittedHeaders_ = std::move(res.Header());
  return std::nullopt;
}

bool RoutePlan::ChecksWithoutBlocking() const {
  return !admitted_ && fixed_ == Fixed::None && !body_->form && middleware_.size() == 1 &&
         middleware_.front()->nonBlocking;
}

void RoutePlan::CheckWithoutBlocking(Request& r, AdmissionDone done) const {
  // The callback may run later, so it holds its own copy of the pointer list instead of reaching
  // back into this plan.
  const MiddlewareList only = middleware_;
  middleware_.front()->nonBlocking(r, [only, done = std::move(done)](Admission a) mutable {
    if (a.verdict == Admission::Verdict::Refused) stamp(only, a.answer);
    done(std::move(a));
  });
}

Runs RoutePlan::RunsOn() const {
  const bool free = middleware_.empty() || admitted_;
  // A fixed answer or unadmitted middleware forces a worker even for an inline route.
  return runs_ == Runs::Inline && free && fixed_ == Fixed::None ? Runs::Inline : Runs::OnWorker;
}

std::optional<Response> RoutePlan::AnswerInline(Request& r) const {
  if (RunsOn() != Runs::Inline) {
    return std::nullopt;
  }
  return Run(r);
}

Response RoutePlan::Run(Request& r) const {
  if (fixed_ != Fixed::None) {
    // For both fixed kinds Refusal always returns an answer.
    return *Refusal(r);
  }
  if (admitted_) {
    // The middleware already passed this request; running them again would repeat their work.
    Response res = (*handler_)(r);
    prependHeaders(admittedHeaders_, res);
    stamp(middleware_, res);
    return res;
  }
  if (middleware_.empty()) {
    return (*handler_)(r);
  }
  Response res = runChain(middleware_, 0, *handler_, r);
  stamp(middleware_, res);
  return res;
}

void Router::EachRoute(
    const std::function<void(std::string_view method, std::string_view path)>& visit) const {
  for (const auto& route : routes_) {
    if (route.kind == Route::Kind::Sub) {
      route.sub->EachRoute(visit);
      continue;
    }
    const std::string path =
        route.kind == Route::Kind::Prefix ? JoinRoutePath(route.pattern, "/*") : route.pattern;
    if (route.methods.empty()) {
      visit("*", path);
    }
    for (const auto& method : route.methods) {
      visit(method, path);
    }
  }
}

RoutePlan Router::Plan(Request& r) const {
  Match m;
  r.vars_.clear();
  const std::string& fullPath = r.Path();
  // A path not starting with "/" matches no route and falls to the not-found branch.
  if (fullPath.starts_with('/')) {
    match(splitPath<PathSegments>(fullPath), fullPath, r.Method(), m, r.vars_);
  }
  // A static rule keeps body_ valid after Plan returns.
  static const BodyRule noForm{};
  RoutePlan plan;
  plan.body_ = &noForm;
  if (m.route == nullptr) {
    if (m.methodMismatch) {
      plan.fixed_ = RoutePlan::Fixed::MethodNotAllowed;
      for (const auto& method : m.allowed) {
        if (!plan.allow_.empty()) plan.allow_ += ", ";
        plan.allow_ += method;
      }
    } else if (!notFound_) {
      plan.fixed_ = RoutePlan::Fixed::NotFound;
    } else {
      plan.handler_ = &notFound_;  // no middleware guards it
      plan.runs_ = notFoundRuns_;
    }
    return plan;
  }
  const Route& route = *m.route;
  plan.body_ = &route.body;
  plan.handler_ = &route.handler;
  // A form route's handler never runs inline: its body is parsed off the I/O thread.
  plan.runs_ = route.body.form ? Runs::OnWorker : route.runs;
  plan.admitsForm_ = route.body.form;
  // Routers come innermost first, so reversing puts the outermost router's middleware first, each
  // router's in Use order.
  for (auto it = m.routers.rbegin(); it != m.routers.rend(); ++it) {
    for (const auto& mw : (*it)->middleware_) {
      plan.middleware_.push_back(&mw);
    }
  }
  return plan;
}

// Skips the body and admission steps: the body is taken as already set on the request.
Response Router::Dispatch(Request& r) const { return Plan(r).Run(r); }

}  // namespace platform::http
