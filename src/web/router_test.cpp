/*
 * Runs requests through a Router without a network and checks the finished Reply. Route builds the
 * Request and collects the results; the handlers of TestRouter answer with their own pattern and
 * wildcard values, so the body tells which route won. Tests that need other routes build a local
 * Router.
 */
#include "web/router.h"
#include "web/urlcodec.h"

#include <gtest/gtest.h>

namespace velmora::web {
namespace {

struct Routed {
  int status;
  std::string body;  // the pattern that answered, or the error text
  std::string allow;
  std::string location;
};

// Fills just the fields the router reads, plus the target. `raw_path` decides the match, while the
// decoded `path` serves the slash redirect; without a "?" the whole target is the path. An absent
// "Allow" or "Location" comes back as empty text.
Routed Route(const Router& r, std::string method, std::string target) {
  Request req;
  req.method = method;
  req.target = target;
  size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  req.path = Unescape(req.raw_path, false).value_or(req.raw_path);
  Reply reply;
  r.ServeHTTP(req, reply);
  return {reply.Status(), reply.Body(), reply.SentHeader().Get("Allow"), reply.SentHeader().Get("Location")};
}

// Built on first use and then shared between tests, so a test must not add routes to it.
Router& TestRouter() {
  static Router* r = [] {
    auto* r = new Router();
    // Registered in an order that puts wide patterns first: specificity, not order, decides.
    for (const char* p : {"GET /", "GET /static/", "GET /api/matches/{match_id}", "GET /api/matches/latest",
                          "POST /api/matches/{match_id}/points", "GET /api/files/{rest...}", "POST /api/x",
                          "DELETE /api/matches/{match_id}", "GET /exact/{$}", "GET /tree/"}) {
      // The handler outlives the loop, so it captures its own copy of the pattern.
      std::string pat = p;
      EXPECT_TRUE(r->Handle(pat, [pat](Request& req, Reply& reply) {
        std::string vals;
        // The map is sorted by name, which keeps the expected body stable.
        for (auto& [k, v] : req.path_values) vals += " " + k + "=" + v;
        reply.Write(pat + vals);
      }));
    }
    return r;
  }();
  return *r;
}

// Expected bodies come from the winning handler. The catch-all "GET /" shapes the errors too: "PUT
// /api/x" gets POST from its own route and GET and HEAD from the catch-all, hence "GET, HEAD,
// POST". A HEAD request shows the GET handler's body, as the router does not strip it.
TEST(Router, PrecedenceAndMethods) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow = "";
  } cases[] = {
      {"GET", "/", 200, "GET /"},
      {"GET", "/anything-unknown", 200, "GET /"},
      {"HEAD", "/anything-unknown", 200, "GET /"},
      {"GET", "/static/js/app.js", 200, "GET /static/"},
      {"HEAD", "/static/js/app.js", 200, "GET /static/"},
      {"GET", "/api/matches/latest", 200, "GET /api/matches/latest"},
      {"GET", "/api/matches/42", 200, "GET /api/matches/{match_id} match_id=42"},
      {"GET", "/api/matches/a%20b", 200, "GET /api/matches/{match_id} match_id=a b"},
      {"POST", "/api/matches/7/points", 200, "POST /api/matches/{match_id}/points match_id=7"},
      {"DELETE", "/api/matches/9", 200, "DELETE /api/matches/{match_id} match_id=9"},
      {"GET", "/api/files/a/b/c.txt", 200, "GET /api/files/{rest...} rest=a/b/c.txt"},
      {"POST", "/api/x", 200, "POST /api/x"},
      {"GET", "/exact/", 200, "GET /exact/{$}"},
      {"GET", "/exact/more", 200, "GET /"},
      // Only other methods' patterns cover the path: 405 with the allowed methods.
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/unknown", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/x", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"DELETE", "/static/a.js", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/matches/9", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all share the same checks.
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Route(TestRouter(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.allow, c.allow);
  }
}

// The first three paths gain a slash although "GET /" would take them, because a wider subtree is
// no exact match. The others are cleaned first: "/static/../secret" goes to "/secret" and is not
// served by the static route.
TEST(Router, RedirectsUncleanPathsAndSubtreeRoots) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/tree", "/tree/"},
      {"/tree?x=1", "/tree/?x=1"},
      {"/static", "/static/"},
      {"/static/../secret", "/secret"},
      {"/static//a.js", "/static/a.js"},
      {"/a/./b", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Route(TestRouter(), "GET", c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.location, c.location);
  }
}

// TestRouter's "GET /" would take every GET path, so a router without it is needed to reach 404.
// "/only" exists for POST alone and gives 405 instead.
TEST(Router, NotFoundWithoutCatchAll) {
  Router r;
  ASSERT_TRUE(r.Handle("POST /only", [](Request&, Reply& w) { w.Write("x"); }));
  auto got = Route(r, "GET", "/nothing");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "404 page not found\n");
  EXPECT_EQ(Route(r, "GET", "/only").status, 405);
}

// PATCH and GET have no tree of their own here and fall through to the method-less one; POST finds
// its own first.
TEST(Router, PatternWithoutMethodTakesEveryMethod) {
  Router r;
  ASSERT_TRUE(r.Handle("/any", [](Request&, Reply& w) { w.Write("any"); }));
  ASSERT_TRUE(r.Handle("POST /any", [](Request&, Reply& w) { w.Write("post"); }));
  EXPECT_EQ(Route(r, "PATCH", "/any").body, "any");
  EXPECT_EQ(Route(r, "GET", "/any").body, "any");
  EXPECT_EQ(Route(r, "POST", "/any").body, "post");
}

// The second pattern differs only in its wildcard name and must clash with the first, so the first
// has to succeed. The others lack the leading slash or put "{rest...}" before the end.
TEST(Router, RejectsDuplicateAndMalformedPatterns) {
  Router r;
  EXPECT_TRUE(r.Handle("GET /a/{id}", [](Request&, Reply&) {}));
  EXPECT_FALSE(r.Handle("GET /a/{other}", [](Request&, Reply&) {}));
  EXPECT_FALSE(r.Handle("GET a", [](Request&, Reply&) {}));
  EXPECT_FALSE(r.Handle("GET /{rest...}/x", [](Request&, Reply&) {}));
}

TEST(Router, CleanURLPath) {
  EXPECT_EQ(CleanURLPath(""), "/");
  EXPECT_EQ(CleanURLPath("/a/b/../c/"), "/a/c/");
  EXPECT_EQ(CleanURLPath("/../../x"), "/x");
  EXPECT_EQ(CleanURLPath("//"), "/");
  // Escaped dots are plain text here: the function does not decode, so they do not climb a level.
  EXPECT_EQ(CleanURLPath("/a/%2e%2e/b"), "/a/%2e%2e/b");
}

}  // namespace
}  // namespace velmora::web
