#pragma once
// Path routing: a pattern without a trailing slash matches only that path, one
// with a trailing slash matches itself and everything below it, the longest
// pattern wins, and "/" takes whatever no other pattern takes. The method plays
// no part.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace shaperstat::http {

using Handler = std::function<void(const IncomingRequest&, OutgoingResponse&)>;

// Sends the body of an answer in pieces while the handler makes it, with the
// chunked transfer coding. The first Send sends the head as the response holds
// it then; after the handler returns, the response's body goes as the last
// piece. A handler that never calls Send answers as usual, with its length.
class BodyStream {
 public:
  // Takes the bytes of `piece`, leaving in it an earlier piece's buffer (or
  // an empty one) to write the next piece over, and waits while several
  // earlier pieces are still unsent. False once the connection has failed or
  // closed: the handler may stop.
  virtual bool Send(std::string& piece) = 0;
  // The body cannot be completed: the connection ends without its last
  // chunk, so that the client sees a broken answer rather than a short one.
  virtual void Abandon() = 0;
  // Keeps `value` (what the answer was made from) until the handler has
  // returned and its answer is on its way, then frees it on the handler's
  // thread: a large one takes a while to free, and the client need not wait
  // for that to see the answer's end.
  virtual void FreeAfterAnswer(std::shared_ptr<void> value) = 0;

 protected:
  ~BodyStream() = default;
};

// A handler that may send its body in pieces. `stream` is null where an answer
// cannot be sent so (a HEAD request, an HTTP/1.0 client).
using StreamingHandler =
    std::function<void(const IncomingRequest&, OutgoingResponse&, BodyStream* stream)>;

struct Route {
  std::string pattern;
  StreamingHandler handler;
  bool offload = false;  // run on the worker pool, off the I/O threads
};

class Router {
 public:
  void Handle(std::string pattern, Handler handler, bool offload = false);
  // Streaming handlers wait for the connection, so they run on the worker pool.
  void HandleStreaming(std::string pattern, StreamingHandler handler);
  // The route for a request target (the query string is ignored), or null.
  const Route* Match(std::string_view target) const;

 private:
  std::vector<Route> routes_;
};

// The path part of a request target.
std::string_view PathOf(std::string_view target);

}  // namespace shaperstat::http
