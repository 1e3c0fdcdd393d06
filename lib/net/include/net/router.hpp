// A method-and-pattern router. Patterns are absolute paths whose segments are literal or a
// "{name}" wildcard matching exactly one non-empty segment. Unknown paths get the plain-text 404
// "404 page not found"; a known path with another method gets 405 with "Allow". GET routes also
// serve HEAD.
#pragma once

#include "net/http.hpp"

#include <string>
#include <vector>

namespace net {

class Router {
 public:
  void handle(std::string method, std::string pattern, Handler handler);
  awaitable<void> serve(Request& req, ResponseWriter& w) const;
  // Handler view for the server.
  Handler handler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Collapses "//", "." and ".." of a path (always absolute).
std::string cleanPath(std::string_view path);
// Writes the router's plain-text 404.
awaitable<void> notFound(ResponseWriter& w);

}  // namespace net
