#pragma once
// One HTTP connection: read a request, answer it, and wait for the next one
// while the client keeps the connection alive.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "http/piece_queue.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace shaperstat::http {

class HttpServer;
struct Route;

class Session : public std::enable_shared_from_this<Session>, private BodyStream {
 public:
  Session(boost::asio::ip::tcp::socket socket, HttpServer& server);
  void Start();
  // Closes the connection (from any thread); `closed` runs once it is.
  void Close(std::function<void()> closed = {});
  // Closes the connection unless a request is being answered on it (from any thread).
  void CloseIfIdle();

 private:
  void Read();
  void OnRead(boost::beast::error_code ec);
  void Answer(const Route* route);
  void Write();
  void OnWrite(boost::beast::error_code ec);
  void End();

  // The answer sent in pieces (BodyStream): Send runs on the worker that runs
  // the handler, the writes on the connection's strand.
  bool Send(std::string& piece) override;
  void StartPieces();
  void WriteHead();
  void WriteNextPiece();

  boost::beast::tcp_stream stream_;
  HttpServer& server_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  HttpRequest request_;
  HttpResponse response_;
  PieceQueue pieces_;
  // The head of an answer sent in pieces, from the handler's first piece on.
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> head_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
      head_writer_;
  bool answering_ = false;  // a request has been read and its answer not yet written
};

}  // namespace shaperstat::http
