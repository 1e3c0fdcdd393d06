/*
 * Matches a request's path and method against registered routes and runs the handler of the first
 * that fits. Patterns and request paths are both cut into segments, with a trailing slash folded
 * into the last one, so matching compares two lists of equal length. When only the method differs
 * the answer is 405 with the methods found, otherwise 404. Routes are tried in the order they were
 * added.
 */
#include "net/router.hpp"

#include <algorithm>

namespace net {

namespace {
// Empty segments vanish, so "//a//b/" gives "a", "b" and "/" gives none; callers must restore a
// trailing slash themselves.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

bool isWildcard(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }
}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string> parts;
  for (auto& seg : splitPath(path)) {
    if (seg == ".") continue;
    // At the root ".." has nothing to remove and is dropped: "/a/../../b" becomes "/b".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  // A trailing slash is kept: "/a/" and "/a" are different routes.
  if (path.size() > 1 && path.back() == '/' && out != "/") out += "/";
  return out;
}

void Router::handle(std::string method, std::string pattern, Handler handler) {
  auto segs = splitPath(pattern);
  if (!pattern.empty() && pattern.back() == '/' && !segs.empty()) segs.back() += "/";
  routes_.push_back(Route{std::move(method), std::move(segs), std::move(handler)});
}

awaitable<void> notFound(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  co_await w.send(404, "404 page not found\n");
}

awaitable<void> Router::serve(Request& req, ResponseWriter& w) const {
  auto clean = cleanPath(req.path);
  auto segs = splitPath(clean);
  if (clean.size() > 1 && clean.back() == '/' && !segs.empty()) segs.back() += "/";

  std::vector<std::string> allowed;
  for (auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (isWildcard(r.segments[i])) {
        // A wildcard takes no trailing slash: "/users/7/" does not match "/users/{id}".
        if (segs[i].empty() || segs[i].back() == '/') ok = false;
        else params[r.segments[i].substr(1, r.segments[i].size() - 2)] = segs[i];
      } else {
        ok = r.segments[i] == segs[i];
      }
    }
    if (!ok) continue;
    bool methodOk = r.method == req.method || (r.method == "GET" && req.method == "HEAD");
    if (!methodOk) {
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.push_back("HEAD");
      // A later route may have the same path with the right method.
      continue;
    }
    req.params = std::move(params);
    // r is a reference held across this wait, so routes must not be added while requests are
    // served.
    co_await r.handler(req, w);
    co_return;
  }
  if (allowed.empty()) {
    co_await notFound(w);
    co_return;
  }
  // Sorting brings duplicates together, since unique drops only adjacent ones.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  w.header().set("Allow", allow);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  co_await w.send(405, "Method Not Allowed\n");
}

// The returned handler captures this, so the router must outlive it.
Handler Router::handler() const {
  return [this](Request& req, ResponseWriter& w) { return serve(req, w); };
}

}  // namespace net
