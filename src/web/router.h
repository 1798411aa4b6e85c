// Router: picks the handler for a request by method and path pattern.
//
// A pattern is "[METHOD ]/path". Path segments are literals or named wildcards
// ("{match_id}" matches one non-empty segment, "{rest...}" the remainder); a pattern
// ending in "/" covers every path below it, and "{$}" at the end matches the slash
// alone. A "GET" pattern also answers "HEAD". Among the patterns that match, the
// most specific wins whatever the order of registration: a literal segment beats a
// wildcard, a wildcard beats a subtree, a pattern with a method beats one without.
// A path that only other methods' patterns cover is answered 405 with "Allow"; no
// match at all is "404 page not found". Unclean paths ("/a/../b", "//x") are
// redirected (301) to their clean form, and "/tree" to "/tree/" when only the
// subtree pattern would take it, so that handlers only ever see clean paths.
//
// Threading: register every route before serving; ServeHTTP may then run on any
// number of threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace velmora::web {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. A malformed or already registered pattern is a programming error
  // and is reported by the returned status (the route is not added).
  base::Status Handle(std::string_view pattern, HandlerFunc handler);
  // Routes the request (sets Request::pattern and the wildcard values).
  void ServeHTTP(Request& req, Reply& reply) const;
  // The registered patterns in registration order.
  std::vector<std::string> Patterns() const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  std::vector<std::string> patterns_;
};

// path.Clean for URL paths, keeping a trailing slash ("/a/b/../c/" -> "/a/c/").
std::string CleanURLPath(std::string_view p);

}  // namespace velmora::web
