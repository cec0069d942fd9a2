#include "platform/http/router.h"

#include <algorithm>

namespace platform::http {

namespace {

// "/a/b/" → {"a", "b", ""}; the caller has checked the leading "/".
template <class Segments>
Segments splitPath(std::string_view path) {
  Segments out;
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
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return s;
}

std::vector<std::string> upperAll(std::vector<std::string> methods) {
  for (auto& m : methods) {
    m = upper(std::move(m));
  }
  return methods;
}

// The path is the prefix itself or lies below it: the prefix ends where a segment does.
bool underPrefix(std::string_view path, std::string_view prefix) {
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
  Headers merged = first;
  for (const auto& [name, value] : res.Header().Fields()) {
    merged.AppendRaw(name, value);
  }
  res.Header() = std::move(merged);
}

}  // namespace

std::string JoinRoutePath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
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
  if (route.pattern.starts_with('/')) {
    for (const auto seg : splitPath<std::vector<std::string_view>>(route.pattern)) {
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
  return route.methods.empty() ||
         std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

bool Router::matchSegments(const Route& route, const PathSegments& path, Params& vars) {
  if (route.segments.size() != path.size() || route.segments.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto& seg = route.segments[i];
    if (seg.variable) {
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
        vars.clear();
        if (!matchSegments(route, path, vars)) {
          break;
        }
        if (!methodAllowed(route, method)) {
          m.methodMismatch = true;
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
          m.methodMismatch = true;
          break;
        }
        vars.clear();
        m.route = &route;
        m.routers.push_back(this);
        return true;
      case Route::Kind::Sub:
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

struct Router::Chain {
  MiddlewareList middleware;  // outermost first
  const Handler* handler = nullptr;
};

struct Router::Step {
  const Chain* chain;
  std::size_t index;
};

// Runs middleware `index` of the chain with a Next that runs the one after it.
Response Router::runChain(const Chain& chain, std::size_t index, Request& r) {
  if (index == chain.middleware.size()) {
    return (*chain.handler)(r);
  }
  const Step next{&chain, index + 1};
  return (*chain.middleware[index])(r, Next(&next, &Router::callStep));
}

Response Router::callStep(const void* ctx, Request& r) {
  const auto* step = static_cast<const Step*>(ctx);
  return runChain(*step->chain, step->index, r);
}

const Router::Match& Router::find(Request& r) const {
  Match& m = r.match_;
  if (m.by == this) {
    return m;
  }
  m = Match{};
  m.by = this;
  r.vars_.clear();
  const std::string& fullPath = r.Path();
  if (fullPath.starts_with('/')) {
    match(splitPath<PathSegments>(fullPath), fullPath, r.Method(), m, r.vars_);
  }
  return m;
}

Router::MiddlewareList Router::middlewareOf(const Match& m) {
  MiddlewareList out;
  for (auto it = m.routers.rbegin(); it != m.routers.rend(); ++it) {
    for (const auto& mw : (*it)->middleware_) {
      out.push_back(&mw);
    }
  }
  return out;
}

const Middleware* Router::outermostMiddleware(const Match& m) {
  for (auto it = m.routers.rbegin(); it != m.routers.rend(); ++it) {
    if (!(*it)->middleware_.empty()) return &(*it)->middleware_.front();
  }
  return nullptr;
}

const Middleware* Router::soleMiddleware(const Match& m) {
  const Middleware* sole = nullptr;
  for (const Router* router : m.routers) {
    for (const auto& mw : router->middleware_) {
      if (sole != nullptr) return nullptr;
      sole = &mw;
    }
  }
  return sole;
}

BodyRule Router::BodyRuleFor(Request& r) const {
  const Route* route = routeOf(find(r));
  return route == nullptr ? BodyRule{} : route->body;
}

std::optional<Response> Router::Admit(Request& r) const {
  const Match& m = find(r);
  const Route* route = routeOf(m);
  if (route == nullptr) {
    return std::nullopt;  // Dispatch answers it as it would any other
  }
  bool passed = false;
  const Handler pass = [&passed](Request&) {
    passed = true;
    return Response();
  };
  Chain chain;
  chain.handler = &pass;
  chain.middleware = middlewareOf(m);
  Response res = runChain(chain, 0, r);
  if (!passed) {
    return res;
  }
  r.admittedRoute_ = route;
  r.admittedHeaders_ = std::move(res.Header());
  if (route->body.admitted) route->body.admitted(r);
  return std::nullopt;
}

std::optional<Response> Router::AnswerInline(Request& r) const {
  if (r.admittedRoute_ != nullptr) {
    return std::nullopt;  // its middleware ran already; its handler is a form route's
  }
  const Match& m = find(r);
  const Route* route = routeOf(m);
  if (route == nullptr) {
    if (m.methodMismatch) {
      return Response(405);
    }
    if (!notFound_) {
      return Response::Error(404, "404 page not found");
    }
    if (notFoundRuns_ == Runs::Inline) {
      return notFound_(r);
    }
    return std::nullopt;
  }
  if (const Middleware* outer = outermostMiddleware(m)) {
    // Only the outermost precheck may speak: one that lets a request pass says nothing of what
    // its middleware, and so the ones inside it, will answer.
    if (outer->precheck) {
      return outer->precheck(r);
    }
    return std::nullopt;
  }
  if (route->runs != Runs::Inline || route->body.form) {
    return std::nullopt;
  }
  return route->handler(r);
}

bool Router::AdmitWithoutBlocking(Request& r, AdmittedDone done) const {
  if (r.admittedRoute_ != nullptr) return false;
  const Match& m = find(r);
  const Route* route = routeOf(m);
  if (route == nullptr || route->body.form) return false;
  const Middleware* sole = soleMiddleware(m);
  if (sole == nullptr || !sole->nonBlocking) return false;
  sole->nonBlocking(r, [&r, route, done = std::move(done)](Admission a) mutable {
    switch (a.verdict) {
      case Admission::Verdict::Refused:
        return done(std::move(a.answer));
      case Admission::Verdict::Admitted:
        r.admittedRoute_ = route;
        if (route->runs == Runs::Inline) {
          Response res = route->handler(r);
          prependHeaders(r.admittedHeaders_, res);
          return done(std::move(res));
        }
        return done(std::nullopt);
      case Admission::Verdict::Undecided:
        return done(std::nullopt);
    }
  });
  return true;
}

Response Router::Dispatch(Request& r) const {
  if (r.admittedRoute_ != nullptr) {
    const auto* route = static_cast<const Route*>(r.admittedRoute_);
    Response res = route->handler(r);
    prependHeaders(r.admittedHeaders_, res);
    return res;
  }
  const Match& m = find(r);
  const Route* route = routeOf(m);
  if (route == nullptr) {
    if (m.methodMismatch) {
      return Response(405);
    }
    if (notFound_) {
      return notFound_(r);
    }
    return Response::Error(404, "404 page not found");
  }
  Chain chain;
  chain.handler = &route->handler;
  chain.middleware = middlewareOf(m);
  if (chain.middleware.empty()) {
    return (*chain.handler)(r);
  }
  return runChain(chain, 0, r);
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

}  // namespace platform::http
