// The router's matching rules on a tree shaped like the real one: order, path variables,
// empty-path routes, fall-through from a protected router to a later public twin, middleware
// only on its own router's matches, 405 versus the not-found handler.
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::http::Next;
using platform::http::Request;
using platform::http::Response;
using platform::http::Router;

// A handler that answers its name followed by the path variables.
platform::http::Handler named(std::string name) {
  return [name](Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.Vars()) {
      body += " " + k + "=" + v;
    }
    Response res;
    res.SetBody(body);
    return res;
  };
}

// Refuses requests without the X-Session header, like the session check of protected routers.
Response requireSession(Request& r, const Next& next) {
  if (r.Header("X-Session").empty()) {
    return Response::Error(401, "Not authorized");
  }
  return next(r);
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = root_.PathPrefix("/api");

    auto auth = api->PathPrefix("/auth");
    auth->Post("/logout", named("logout")).Get("/session", named("session"));
    auth->Use(requireSession);

    auto settings = api->PathPrefix("/settings");
    settings->Post("/appearances", named("save-appearances"));
    settings->Use(requireSession);

    auto statistics = api->PathPrefix("/statistics");
    statistics->Get("", named("statistics"));

    auto projects = api->PathPrefix("/projects");
    projects->Get("/{id}", named("project"));
    projects->Get("/my-projects", named("my-projects"));  // shadowed by the route above
    projects->Post("/{id}/task/{task}/assign/{user}", named("assign"));

    auto reset = api->PathPrefix("/res/");
    reset->Get("/{token}", named("reset"));

    auto publicAuth = api->PathPrefix("/auth");
    publicAuth->Post("/login", named("login"));

    auto publicSettings = api->PathPrefix("/settings");
    publicSettings->Get("/appearances", named("appearances"));

    root_.HandlePrefix("/static", named("static"));
    root_.Handle("/dup", named("first"));
    root_.Handle("/dup", named("second"));
    root_.Handle("/", named("root"));
    root_.NotFound(named("index"));
  }

  Response dispatch(const std::string& method, const std::string& target,
                    platform::http::Headers headers = {}) {
    auto req = Request::Make(method, target, std::move(headers));
    EXPECT_TRUE(req.has_value()) << target;
    return root_.Dispatch(*req);
  }

  Router root_;
};

TEST_F(RouterTest, MatchesByTheRules) {
  struct Case {
    const char* method;
    const char* target;
    bool session;
    int status;
    const char* body;
  };
  const Case cases[] = {
      // protected router: its middleware runs for its own matches only
      {"GET", "/api/auth/session", false, 401, "Not authorized\n"},
      {"GET", "/api/auth/session", true, 200, "session"},
      {"POST", "/api/auth/logout", false, 401, "Not authorized\n"},
      // fall-through to the public twin, without the protected router's middleware
      {"POST", "/api/auth/login", false, 200, "login"},
      // a path known with another method only, nothing later: 405, no middleware, empty body
      {"POST", "/api/auth/session", false, 405, ""},
      // HEAD is taken wherever GET is, behind the same middleware
      {"HEAD", "/api/auth/session", true, 200, "session"},
      {"HEAD", "/api/auth/session", false, 401, "Not authorized\n"},
      // the protected POST route does not hide the public GET route of the same path
      {"GET", "/api/settings/appearances", false, 200, "appearances"},
      {"POST", "/api/settings/appearances", true, 200, "save-appearances"},
      {"POST", "/api/settings/appearances", false, 401, "Not authorized\n"},
      {"PUT", "/api/settings/appearances", true, 405, ""},
      // an empty route path matches the router's prefix exactly
      {"GET", "/api/statistics", false, 200, "statistics"},
      {"GET", "/api/statistics/", false, 200, "index"},
      {"POST", "/api/statistics", false, 405, ""},
      // path variables: one non-empty segment each; first match in order wins
      {"GET", "/api/projects/42", false, 200, "project id=42"},
      {"GET", "/api/projects/my-projects", false, 200, "project id=my-projects"},
      {"GET", "/api/projects/", false, 200, "index"},
      {"GET", "/api/projects/4/2", false, 200, "index"},
      {"POST", "/api/projects/1/task/2/assign/3", false, 200, "assign id=1 task=2 user=3"},
      // matching is on the decoded path, so an escaped slash is a slash
      {"GET", "/api/projects/a%2Fb", false, 200, "index"},
      {"GET", "/api/projects/a%20b", false, 200, "project id=a b"},
      // a prefix ending in "/" joins the route path without doubling the slash
      {"GET", "/api/res/abc", false, 200, "reset token=abc"},
      {"GET", "/api/res//abc", false, 200, "index"},
      // unknown paths, under /api too, go to the not-found handler
      {"GET", "/api/unknown", false, 200, "index"},
      {"GET", "/api", false, 200, "index"},
      {"GET", "/some/client/route", false, 200, "index"},
      // exact "/" for every method, a prefix handler, and order among equal routes
      {"DELETE", "/", false, 200, "root"},
      {"GET", "/static/app.js", false, 200, "static"},
      {"GET", "/dup", false, 200, "first"},
      // paths are compared as sent: no cleaning of dot or doubled segments
      {"GET", "/api/auth/../auth/login", false, 200, "index"},
      {"POST", "//api/auth/login", false, 200, "index"},
  };
  for (const auto& c : cases) {
    platform::http::Headers h;
    if (c.session) {
      h.Set("X-Session", "1");
    }
    auto req = Request::Make(c.method, c.target, h);
    ASSERT_TRUE(req.has_value()) << c.target;
    const auto res = root_.Dispatch(*req);
    EXPECT_EQ(res.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.Text(), c.body) << c.method << " " << c.target;
    // The plan made once from the header, as the server makes it, gives the same answer.
    auto looked = Request::Make(c.method, c.target, h);
    const auto plan = root_.Plan(*looked);
    const auto again = plan.Run(*looked);
    EXPECT_EQ(again.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(again.Text(), c.body) << c.method << " " << c.target;
  }
}

// A 405 says what the path takes: every method of the routes that knew it, HEAD beside GET.
TEST_F(RouterTest, MethodNotAllowedNamesTheAllowedMethods) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/api/auth/session", "GET, HEAD"},
      {"PUT", "/api/settings/appearances", "POST, GET, HEAD"},
      {"DELETE", "/api/statistics", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    auto req = Request::Make(c.method, c.target);
    ASSERT_TRUE(req.has_value()) << c.target;
    const auto res = root_.Plan(*req).Run(*req);
    EXPECT_EQ(res.Status(), 405) << c.method << " " << c.target;
    EXPECT_EQ(res.Header().Value("Allow"), c.allow) << c.method << " " << c.target;
  }
}

// A kept match belongs to its router and its path: a new path, or another router, matches anew.
TEST_F(RouterTest, AKeptMatchFollowsThePathAndTheRouter) {
  auto req = Request::Make("GET", "/api/projects/42");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(root_.Dispatch(*req).Text(), "project id=42");
  req->SetPath("/api/statistics");
  EXPECT_EQ(root_.Dispatch(*req).Text(), "statistics");
  EXPECT_TRUE(req->Vars().empty());

  Router other;
  other.Get("/api/statistics", named("other"));
  EXPECT_EQ(other.Dispatch(*req).Text(), "other");
  EXPECT_EQ(root_.Dispatch(*req).Text(), "statistics");
}

TEST(RouterMiddlewareTest, ParentsWrapChildrenAndOrderIsKept) {
  Router root;
  auto outer = root.PathPrefix("/a");
  auto inner = outer->PathPrefix("/b");
  std::string trace;
  auto mark = [&trace](std::string tag) {
    return [&trace, tag](Request& r, const Next& next) {
      trace += tag + ">";
      return next(r);
    };
  };
  inner->Get("/c", [&trace](Request&) {
    trace += "handler";
    return Response(204);
  });
  outer->Get("/x", [&trace](Request&) {
    trace += "x";
    return Response(204);
  });
  inner->Use(mark("inner1")).Use(mark("inner2"));
  outer->Use(mark("outer"));

  auto req = Request::Make("GET", "/a/b/c");
  ASSERT_TRUE(req);
  EXPECT_EQ(root.Dispatch(*req).Status(), 204);
  EXPECT_EQ(trace, "outer>inner1>inner2>handler");

  trace.clear();
  auto other = Request::Make("GET", "/a/x");
  ASSERT_TRUE(other);
  root.Dispatch(*other);
  EXPECT_EQ(trace, "outer>x");  // the inner router's middleware is not on this route

  trace.clear();
  auto missing = Request::Make("GET", "/a/b/nothing");
  ASSERT_TRUE(missing);
  const auto res = root.Dispatch(*missing);
  EXPECT_EQ(trace, "");  // nothing matched: no middleware ran
  EXPECT_EQ(res.Status(), 404);
  EXPECT_EQ(res.Text(), "404 page not found\n");
}

TEST(RouterMiddlewareTest, MiddlewareCanRefuseOrHandDataToTheHandler) {
  Router root;
  auto area = root.PathPrefix("/area");
  area->Get("/me", [](Request& r) {
    const auto* user = r.Attrs().Get<std::string>("user");
    Response res;
    res.SetBody(user ? *user : "nobody");
    return res;
  });
  area->Use([](Request& r, const Next& next) {
    if (r.Query("who").empty()) {
      return Response::Error(401, "Not authorized");
    }
    r.Attrs().Set("user", r.Query("who"));
    return next(r);
  });
  auto ok = Request::Make("GET", "/area/me?who=ann+lee");
  ASSERT_TRUE(ok);
  EXPECT_EQ(root.Dispatch(*ok).Text(), "ann lee");
  auto refused = Request::Make("GET", "/area/me");
  ASSERT_TRUE(refused);
  EXPECT_EQ(root.Dispatch(*refused).Status(), 401);
}

TEST(RouterMiddlewareTest, MethodsAreCaseSensitiveAsSent) {
  Router root;
  root.Handle("/m", [](Request&) { return Response(204); }, {"get", "POST"});
  for (const auto& [method, status] : std::vector<std::pair<std::string, int>>{
           {"GET", 204}, {"POST", 204}, {"get", 405}, {"PATCH", 405}}) {
    auto req = Request::Make(method, "/m");
    ASSERT_TRUE(req);
    EXPECT_EQ(root.Dispatch(*req).Status(), status) << method;
  }
}

// What the server answers on the I/O thread once the body is in, as it drives the plan: the
// refusal from the request alone, else the answer of a handler that may run inline.
std::optional<Response> answerWithoutWorker(const Router& root, Request& r) {
  const auto plan = root.Plan(r);
  if (auto refusal = plan.Refusal(r)) return refusal;
  return plan.AnswerInline(r);
}

// The server's check without blocking, as it drives the plan: false when the plan has none;
// else `done` gets the refusal, or for an admitted request the answer of an inline handler,
// or nothing when a worker must run what is left (plan.Run).
bool checkWithoutBlocking(platform::http::RoutePlan& plan, Request& r,
                          std::function<void(std::optional<Response>)> done) {
  using Verdict = platform::http::Admission::Verdict;
  if (!plan.ChecksWithoutBlocking()) return false;
  plan.CheckWithoutBlocking(r, [&plan, &r, done](platform::http::Admission a) {
    if (a.verdict == Verdict::Refused) return done(std::move(a.answer));
    if (a.verdict == Verdict::Admitted) plan.MarkAdmitted();
    done(plan.AnswerInline(r));
  });
  return true;
}

// What the router answers without a worker: fixed answers, the outermost middleware's refusal
// from the request alone, and inline handlers that no middleware guards; nothing else.
TEST(RouterInlineTest, AnswersOnlyWhatNeedsNoWorker) {
  Router root;
  const platform::http::Precheck needsCookie = [](const Request& r) -> std::optional<Response> {
    if (r.Header("Cookie").empty()) {
      return Response::Error(401, "Not authorized");
    }
    return std::nullopt;
  };
  auto area = root.PathPrefix("/area");
  area->Get("/work", named("work"));
  area->HandleInline("/guarded-inline", named("guarded-inline"));
  area->Use(platform::http::Middleware(requireSession, needsCookie));
  auto inner = area->PathPrefix("/inner");
  inner->Get("/deep", named("deep"));
  // Refuses everything, but only the outermost precheck may answer for the chain.
  inner->Use(platform::http::Middleware(
      requireSession, [](const Request&) { return std::optional(Response::Error(403, "no")); }));
  auto plain = root.PathPrefix("/plain");
  plain->Get("/open", named("open"));
  plain->Use(requireSession);  // no precheck: only a worker can tell
  root.HandleInline("/fixed", named("fixed"), {"GET"});
  root.HandlePrefix("/static", named("static"), {}, platform::http::Runs::Inline);
  root.NotFound(named("index"), platform::http::Runs::Inline);

  struct Case {
    std::string method, target;
    bool cookie;
    std::optional<int> status;  // none: left to a worker
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/area/work", false, 401, "Not authorized\n"},
      {"GET", "/area/work", true, std::nullopt, ""},
      {"GET", "/area/guarded-inline", true, std::nullopt, ""},
      {"GET", "/area/inner/deep", false, 401, "Not authorized\n"},
      {"GET", "/area/inner/deep", true, std::nullopt, ""},
      {"GET", "/plain/open", false, std::nullopt, ""},
      {"GET", "/fixed", false, 200, "fixed"},
      {"POST", "/fixed", false, 405, ""},
      {"GET", "/static/app.js", false, 200, "static"},
      {"GET", "/nowhere", false, 200, "index"},
  };
  for (const auto& c : cases) {
    platform::http::Headers h;
    if (c.cookie) {
      h.Set("Cookie", "OVAUTH=k");
      h.Set("X-Session", "1");
    }
    auto req = Request::Make(c.method, c.target, std::move(h));
    ASSERT_TRUE(req);
    const auto res = answerWithoutWorker(root, *req);
    ASSERT_EQ(res.has_value(), c.status.has_value()) << c.method << " " << c.target;
    if (res) {
      EXPECT_EQ(res->Status(), *c.status) << c.target;
      EXPECT_EQ(res->Text(), c.body) << c.target;
    }
  }
}

// A middleware's check without blocking: its refusal is the answer, an admitted request runs
// an inline handler there and then and any other handler alone in Dispatch, an undecided one
// runs the whole chain; routes with more middleware, or none with such a check, are not taken.
TEST(RouterNonBlockingTest, AdmitsRefusesOrLeavesTheRequestToTheChain) {
  using platform::http::Admission;
  using Verdict = Admission::Verdict;
  int chainRuns = 0;
  const platform::http::Middleware checked(
      [&chainRuns](Request& r, const Next& next) {
        ++chainRuns;
        r.Attrs().Set("user", std::string("from-chain"));
        return next(r);
      },
      {},
      [](Request& r, platform::http::AdmissionDone done) {
        const auto verdict = r.Query("v");
        if (verdict == "refuse") return done({Verdict::Refused, Response::Error(401, "no")});
        if (verdict == "undecided") return done({});
        r.Attrs().Set("user", std::string("quick"));
        done({Verdict::Admitted, Response()});
      });
  const auto whoIs = [](Request& r) {
    const auto* user = r.Attrs().Get<std::string>("user");
    Response res;
    res.SetBody(user ? *user : "nobody");
    return res;
  };
  Router root;
  auto area = root.PathPrefix("/area");
  area->HandleInline("/inline", whoIs, {"GET"});
  area->Get("/worker", whoIs);
  area->PostForm("/form", whoIs);
  area->Use(checked);
  auto inner = area->PathPrefix("/inner");
  inner->HandleInline("/two", whoIs, {"GET"});
  inner->Use(requireSession);  // a second middleware: the check cannot speak for the chain
  root.Get("/open", whoIs);

  struct Case {
    std::string target;
    bool taken;
    std::optional<std::string> answer;  // what done got
    std::string dispatched;             // Dispatch's body after a done without an answer
    int chainRuns;
  };
  const std::vector<Case> cases = {
      {"/area/inline", true, "quick", "", 0},
      {"/area/inline?v=refuse", true, "no\n", "", 0},
      {"/area/inline?v=undecided", true, std::nullopt, "from-chain", 1},
      {"/area/worker", true, std::nullopt, "quick", 0},
      {"/area/worker?v=undecided", true, std::nullopt, "from-chain", 1},
      {"/area/form", false, std::nullopt, "", 0},
      {"/area/inner/two", false, std::nullopt, "", 0},
      {"/open", false, std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    chainRuns = 0;
    const bool form = c.target == "/area/form";
    auto req = Request::Make(form ? "POST" : "GET", c.target);
    ASSERT_TRUE(req);
    auto plan = root.Plan(*req);
    std::optional<std::optional<Response>> got;
    const bool taken = checkWithoutBlocking(
        plan, *req, [&got](std::optional<Response> res) { got.emplace(std::move(res)); });
    ASSERT_EQ(taken, c.taken) << c.target;
    if (!taken) continue;
    ASSERT_TRUE(got.has_value()) << c.target;
    ASSERT_EQ(got->has_value(), c.answer.has_value()) << c.target;
    if (c.answer) {
      EXPECT_EQ((*got)->Text(), *c.answer) << c.target;
    } else {
      EXPECT_EQ(plan.Run(*req).Text(), c.dispatched) << c.target;
    }
    EXPECT_EQ(chainRuns, c.chainRuns) << c.target;
  }
}

// A form route's plan: its middleware runs once, before the body, and what it learned (that it
// passed the request, the headers of its answer, what it left in Attrs) reaches the handler,
// which then runs alone; a refusal leaves the handler unrun and nothing to run inline.
TEST(RoutePlanTest, AFormIsAdmittedOnceBeforeItsBody) {
  int middlewareRuns = 0;
  std::string targetsChosenFor;
  Router root;
  auto area = root.PathPrefix("/area");
  area->Handle(
      "/upload",
      [](Request& r) {
        const auto* user = r.Attrs().Get<std::string>("user");
        Response res;
        res.Header().Set("X-Handler", "1");
        res.SetBody(user ? *user : "nobody");
        return res;
      },
      {"POST"},
      platform::http::BodyRule{.form = true,
                               .admitted = [&targetsChosenFor](
                                               Request& r) -> std::optional<Response> {
                                 targetsChosenFor = *r.Attrs().Get<std::string>("user");
                                 return std::nullopt;
                               }});
  area->Use([&middlewareRuns](Request& r, const Next& next) {
    ++middlewareRuns;
    if (r.Query("who").empty()) return Response::Error(401, "Not authorized");
    r.Attrs().Set("user", r.Query("who"));
    Response res = next(r);
    res.Header().Set("X-Renewed", "cookie");
    return res;
  });

  auto req = Request::Make("POST", "/area/upload?who=ann");
  ASSERT_TRUE(req);
  auto plan = root.Plan(*req);
  EXPECT_TRUE(plan.Body().form);
  EXPECT_TRUE(plan.AdmitsForm());
  EXPECT_FALSE(plan.ChecksWithoutBlocking());
  EXPECT_EQ(plan.RunsOn(), platform::http::Runs::OnWorker);
  EXPECT_FALSE(plan.Refusal(*req).has_value());
  EXPECT_FALSE(plan.AdmitForm(*req).has_value());
  EXPECT_EQ(targetsChosenFor, "ann");
  const Response res = plan.Run(*req);
  EXPECT_EQ(middlewareRuns, 1);
  EXPECT_EQ(res.Text(), "ann");
  ASSERT_EQ(res.Header().Fields().size(), 2u);
  EXPECT_EQ(res.Header().Fields()[0].first, "X-Renewed");  // the middleware's, first
  EXPECT_EQ(res.Header().Fields()[1].first, "X-Handler");

  middlewareRuns = 0;
  targetsChosenFor.clear();
  auto refused = Request::Make("POST", "/area/upload");
  ASSERT_TRUE(refused);
  auto refusedPlan = root.Plan(*refused);
  const auto refusal = refusedPlan.AdmitForm(*refused);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Status(), 401);
  EXPECT_TRUE(targetsChosenFor.empty());
  EXPECT_FALSE(refusedPlan.AnswerInline(*refused).has_value());
}

}  // namespace
