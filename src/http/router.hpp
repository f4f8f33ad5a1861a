#pragma once
// Path routing: a pattern without a trailing slash matches only that path, one
// with a trailing slash matches itself and everything below it, the longest
// pattern wins, and "/" takes whatever no other pattern takes. The method plays
// no part.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace shaperstat::http {

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct Route {
  std::string pattern;
  Handler handler;
  bool offload = false;  // run on the worker pool, off the I/O threads
};

class Router {
 public:
  void Handle(std::string pattern, Handler handler, bool offload = false);
  // The route for a request target (the query string is ignored), or null.
  const Route* Match(std::string_view target) const;

 private:
  std::vector<Route> routes_;
};

// The path part of a request target.
std::string_view PathOf(std::string_view target);

}  // namespace shaperstat::http
