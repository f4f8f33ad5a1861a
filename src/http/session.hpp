#pragma once
// One HTTP connection: read a request, answer it, and wait for the next one
// while the client keeps the connection alive. Every wait on the client has a
// time limit, so a client that stops sending or reading cannot keep it open.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "http/piece_queue.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace shaperstat::http {

class Session;

// How long a connection may wait on its client.
struct ConnectionLimits {
  // For a request's head from the connection's start or the request's first
  // byte, and again for its body.
  std::chrono::milliseconds read_request = std::chrono::seconds(10);
  // Between requests on a kept-alive connection: longer than any sane scrape
  // interval, so a scraper's connection is reused.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  // For each write: a client that takes none of it for this long is given up.
  std::chrono::milliseconds send_stall = std::chrono::seconds(30);
  // How long a handler sending pieces waits for the client to take one before
  // the rest of the body is kept in memory instead, so that a client that
  // does not read never holds a worker.
  std::chrono::milliseconds piece_wait = std::chrono::milliseconds(100);
};

// What a session tells the server that owns it.
class SessionOwner {
 public:
  // A request is being answered (busy), or the connection waits for the next.
  virtual void SessionBusy(Session* session, bool busy) = 0;
  virtual void SessionEnded(Session* session) = 0;
  // The server is shutting down: no further request is read.
  virtual bool Closing() const = 0;

 protected:
  ~SessionOwner() = default;
};

struct SessionContext {
  const Router& router;
  boost::asio::thread_pool& workers;
  ConnectionLimits limits;
  SessionOwner& owner;
};

class Session final : public std::enable_shared_from_this<Session>, private BodyStream {
 public:
  Session(boost::asio::ip::tcp::socket socket, SessionContext context);
  void Start();
  // Closes the connection (from any thread); `closed` runs once it is.
  void Close(std::function<void()> closed = {});
  // Closes the connection unless a request is being answered on it (from any thread).
  void CloseIfIdle();

 private:
  void Read();
  void ReadHead();
  void OnHead(boost::beast::error_code ec);
  void OnRequest(boost::beast::error_code ec);
  void Refuse(boost::beast::error_code ec);
  void Reject(boost::beast::http::status status);
  void Answer(const Route* route);
  void Write();
  void OnWrite(boost::beast::error_code ec);
  void Linger();
  void Discard();
  void End();

  // The answer sent in pieces (BodyStream): Send runs on the worker that runs
  // the handler, the writes on the connection's strand.
  bool Send(std::string& piece) override;
  void StartPieces();
  void WriteHead();
  void WriteNextPiece();

  boost::beast::tcp_stream stream_;
  SessionContext context_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  IncomingRequest request_;
  OutgoingResponse response_;
  PieceQueue pieces_;
  // The head of an answer sent in pieces, from the handler's first piece on.
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> head_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
      head_writer_;
  bool answering_ = false;     // a request has been read and its answer not yet written
  bool first_request_ = true;  // nothing has been read on the connection yet
};

}  // namespace shaperstat::http
