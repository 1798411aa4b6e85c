/*
 * Keeps the routes as one tree of path segments per method and walks it for each request. Handle
 * adds nodes and marks the last one as a leaf with its handler; ServeHTTP cleans the path,
 * searches the trees, and then redirects, answers 404 or 405, or runs the handler. Matching works
 * on the still escaped path and decodes piece by piece. Handle changes the tree without a lock,
 * while ServeHTTP only reads it.
 */
#include "web/router.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "web/urlcodec.h"

namespace velmora::web {

// One step of the tree. The root uses `literal` for methods (the empty key for patterns without
// one); below it the keys are path segments, and the key "/" stands for a final slash, as "{$}"
// asks for.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wildcard;  // one segment
  std::unique_ptr<Node> multi;     // the rest of the path
  // Set on nodes where a pattern ends.
  bool leaf = false;
  std::string pattern;
  std::vector<std::string> names;  // wildcard names in order ("" for the anonymous subtree)
  bool last_multi = false;         // the pattern ends in a subtree / {x...}
  size_t segments = 0;             // segment count of the pattern (for exact-match tests)
  HandlerFunc handler;
};

namespace {

struct Match {
  const Router::Node* node = nullptr;
  std::vector<std::string> values;
};

// Splits off the first segment of a path that starts with "/": "/a%2Fb/c" gives "a/b" and "/c".
// Decoding after the split keeps an escaped slash inside its segment; text that does not decode is
// used as sent. A lone "/" is returned as a segment of its own.
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  if (path == "/") return {"/", ""};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  std::string_view seg = path.substr(0, i);
  auto un = Unescape(seg, false);
  return {un ? *un : std::string(seg), path.substr(i)};
}

// Depth-first search with backtracking: literal, then wildcard, then subtree. With "GET
// /exact/{$}" and "GET /", the path "/exact/more" enters "exact", finds nothing for "more", and
// falls back to the subtree at the top.
bool MatchPath(const Router::Node* n, std::string_view path, std::vector<std::string>& values, Match& out) {
  if (!n) return false;
  if (path.empty()) {
    if (!n->leaf) return false;
    out.node = n;
    out.values = values;
    return true;
  }
  auto [seg, rest] = FirstSegment(path);
  if (auto it = n->literal.find(seg); it != n->literal.end()) {
    if (MatchPath(it->second.get(), rest, values, out)) return true;
  }
  // A final slash alone never fills a wildcard, so "/api/matches/" does not match
  // "/api/matches/{match_id}".
  if (seg != "/" && n->wildcard) {
    values.push_back(seg);
    if (MatchPath(n->wildcard.get(), rest, values, out)) return true;
    // Drops the value of the failed branch, or it would shift the values of the next one.
    values.pop_back();
  }
  if (n->multi && n->multi->leaf) {
    std::vector<std::string> v = values;
    // An anonymous subtree adds no value, so `names` may be one longer than `values`.
    if (!n->multi->names.empty() && !n->multi->names.back().empty()) {
      auto un = Unescape(path.substr(1), false);
      v.push_back(un ? *un : std::string(path.substr(1)));
    }
    out.node = n->multi.get();
    out.values = std::move(v);
    return true;
  }
  return false;
}

// Whether the path needs no slash redirect. A subtree pattern counts only at its own root:
// "/static/" has 2 segments and 2 slashes, while "/static/js/" has 3 slashes and is merely below
// it.
bool ExactMatch(const Router::Node* n, std::string_view path) {
  if (!n) return false;
  if (!n->last_multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->segments == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

void Redirect(Reply& reply, const Request& req, const std::string& url) {
  // Headers must be set before WriteHeader, which freezes them.
  reply.Header().Set("Location", url);
  if (req.method == "GET" || req.method == "HEAD") reply.Header().Set("Content-Type", "text/html; charset=utf-8");
  reply.WriteHeader(301);
  if (req.method == "GET") reply.Write("<a href=\"" + url + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

// Defined here because destroying the unique_ptr to Node needs the complete type.
Router::Router() = default;
Router::~Router() = default;

std::string CleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  // `parts` holds views into this string, so it must outlive them.
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  // Lexical processing as path.Clean: drop empty and "." elements, resolve "..".
  std::vector<std::string_view> parts;
  std::string_view s = in;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view e = s.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // At the root ".." has nothing to remove and is dropped: "/../../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(e);
  }
  std::string np = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) np += "/";
    np += parts[k];
  }
  if (in.back() == '/' && np != "/") np += "/";
  return np;
}

// Walks the pattern and creates missing nodes on the way. Nodes left by a pattern that fails
// midway are not leaves, so they never match.
base::Status Router::Handle(std::string_view pattern, HandlerFunc handler) {
  std::string_view rest = pattern;
  std::string method;
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  }
  if (rest.empty() || rest[0] != '/') return base::Fail(fmt::format("router: invalid pattern {}", pattern));
  if (!root_) root_ = std::make_unique<Node>();
  std::unique_ptr<Node>& mroot = root_->literal[method];
  if (!mroot) mroot = std::make_unique<Node>();
  Node* n = mroot.get();
  std::vector<std::string> names;
  size_t segs = 0;
  bool last_multi = false;
  std::string_view p = rest.substr(1);
  for (;;) {
    // Only the pattern "/" gets here; a slash after a segment is handled at the foot of the loop.
    if (p.empty()) {
      // Trailing slash (or "/" alone): an anonymous subtree.
      if (rest.back() == '/') {
        if (!n->multi) n->multi = std::make_unique<Node>();
        n = n->multi.get();
        names.push_back("");
        last_multi = true;
        ++segs;
      }
      break;
    }
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    bool last = slash == std::string_view::npos;
    p = last ? std::string_view() : p.substr(slash + 1);
    ++segs;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return base::Fail(fmt::format("router: {{$}} not at end in {}", pattern));
        // Stored under "/", the segment FirstSegment returns for a final slash.
        auto& c = n->literal["/"];
        if (!c) c = std::make_unique<Node>();
        n = c.get();
        --segs;
        break;
      }
      if (name.ends_with("...")) {
        if (!last) return base::Fail(fmt::format("router: {{...}} not at end in {}", pattern));
        if (!n->multi) n->multi = std::make_unique<Node>();
        n = n->multi.get();
        names.emplace_back(name.substr(0, name.size() - 3));
        last_multi = true;
        break;
      }
      if (name.empty()) return base::Fail(fmt::format("router: empty wildcard in {}", pattern));
      if (!n->wildcard) n->wildcard = std::make_unique<Node>();
      n = n->wildcard.get();
      names.emplace_back(name);
    } else {
      // Kept as written, but compared with the decoded request segment.
      auto& c = n->literal[std::string(seg)];
      if (!c) c = std::make_unique<Node>();
      n = c.get();
    }
    if (last) break;
    if (p.empty()) {  // pattern ended with "/"
      if (!n->multi) n->multi = std::make_unique<Node>();
      n = n->multi.get();
      names.push_back("");
      last_multi = true;
      ++segs;
      break;
    }
  }
  // Wildcard names are not part of the tree, so "/a/{id}" and "/a/{other}" end at the same node
  // and conflict.
  if (n->leaf) return base::Fail(fmt::format("router: pattern {} conflicts with {}", pattern, n->pattern));
  n->leaf = true;
  n->pattern = std::string(pattern);
  n->names = std::move(names);
  n->last_multi = last_multi;
  n->segments = segs;
  n->handler = std::move(handler);
  patterns_.emplace_back(pattern);
  return {};
}

std::vector<std::string> Router::Patterns() const { return patterns_; }

void Router::ServeHTTP(Request& req, Reply& reply) const {
  auto find_method = [&](std::string_view method, std::string_view path, Match& m) {
    if (!root_) return false;
    auto it = root_->literal.find(method);
    if (it == root_->literal.end()) return false;
    std::vector<std::string> values;
    return MatchPath(it->second.get(), path, values, m);
  };
  // The first tree with a match wins, even when a later one holds a more specific pattern: "GET /"
  // beats a method-less "/x" for a GET.
  auto match = [&](std::string_view path, Match& m) {
    if (find_method(req.method, path, m)) return true;
    if (req.method == "HEAD" && find_method("GET", path, m)) return true;
    return find_method("", path, m);
  };

  std::string escaped = req.raw_path.empty() ? "/" : req.raw_path;
  std::string path = CleanURLPath(escaped);
  Match m;
  bool found = match(path, m);
  std::string query = req.raw_query.empty() ? "" : "?" + req.raw_query;
  // "/tree" may be unmatched or caught by a wider subtree such as "GET /". It is redirected only
  // if "/tree/" matches exactly. Coming before the clean-path check, this mends "/a/../tree" in
  // one redirect.
  if (!ExactMatch(found ? m.node : nullptr, path) && !path.ends_with("/")) {
    Match m2;
    std::string with = path + "/";
    if (match(with, m2) && ExactMatch(m2.node, with)) {
      Redirect(reply, req, EscapePath(CleanURLPath(req.path)) + "/" + query);
      return;
    }
  }
  if (path != escaped) {
    Redirect(reply, req, path + query);
    return;
  }
  if (!found) {
    // The sorted set gives "Allow" a fixed order. The method-less tree is skipped, as match() has
    // already tried it in vain.
    std::set<std::string> allowed;
    if (root_) {
      for (const auto& [method, node] : root_->literal) {
        if (method.empty()) continue;
        Match mm;
        std::vector<std::string> values;
        if (MatchPath(node.get(), path, values, mm)) {
          allowed.insert(method);
          if (method == "GET") allowed.insert("HEAD");
        }
      }
    }
    if (!allowed.empty()) {
      std::vector<std::string> list(allowed.begin(), allowed.end());
      reply.Header().Set("Allow", base::JoinStrings(list, ", "));
      WriteError(reply, "Method Not Allowed", 405);
      return;
    }
    NotFound(reply);
    return;
  }
  req.pattern = m.node->pattern;
  // Names and values share their order; the second bound covers an anonymous subtree, which has a
  // name slot but no value.
  for (size_t i = 0; i < m.node->names.size() && i < m.values.size(); ++i)
    if (!m.node->names[i].empty()) req.path_values[m.node->names[i]] = m.values[i];
  m.node->handler(req, reply);
}

}  // namespace velmora::web
