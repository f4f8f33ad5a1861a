#pragma once
// The HTTP server: Boost.Beast sessions on a small set of I/O threads, with the
// handlers that may block (the exposition) run on a worker pool so a slow
// kernel read never holds up other connections. Idle keep-alive connections
// cost a socket and a buffer, not a thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "http/router.hpp"

namespace shaperstat::http {

class Session;

class HttpServer {
 public:
  struct Options {
    std::size_t io_threads = 2;
    std::size_t workers = 4;
    // How long a handler sending its body in pieces waits for a client that
    // takes none of them before the answer is given up and the connection
    // closed: a client that stops reading must not hold a worker for good.
    std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
  };

  HttpServer(std::string address, Router router, Options options);
  HttpServer(std::string address, Router router)
      : HttpServer(std::move(address), std::move(router), Options{}) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the address and serves until Shutdown. Returns nothing when
  // Shutdown ended the serving, the error when listening or accepting fails.
  Status ListenAndServe();

  // Closes the listener and the idle connections at once and waits up to
  // `limit` for requests in progress to finish; then closes everything.
  // Fails with "context deadline exceeded" when the limit passed.
  Status Shutdown(std::chrono::milliseconds limit);

  // Session bookkeeping, called by the sessions.
  void SessionStarted(const std::shared_ptr<Session>& session);
  void SessionEnded(Session* session);
  void SessionBusy(Session* session, bool busy);
  bool Closing() const { return closing_.load(); }
  const Router& router() const { return router_; }
  boost::asio::thread_pool& workers() { return workers_; }
  std::chrono::milliseconds stall_limit() const { return options_.stall_limit; }

 private:
  Status Listen();
  void Accept();
  std::vector<std::shared_ptr<Session>> LiveSessions();
  void CloseEverythingAndWait();

  std::string address_;
  Router router_;
  Options options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::thread_pool workers_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> serving_{false};

  std::mutex mu_;
  std::condition_variable drained_;
  struct Tracked {
    std::weak_ptr<Session> session;
    bool busy = false;
  };
  std::unordered_map<Session*, Tracked> sessions_;
  std::size_t busy_ = 0;
  std::size_t closes_pending_ = 0;  // closes posted to the I/O threads, not yet done
  bool running_ = false;            // the I/O threads are serving
};

// Splits "host:port" ("[::1]:9062", ":9062") into host and port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace shaperstat::http
