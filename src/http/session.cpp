#include "http/session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>

#include "http/router.hpp"
#include "http/server.hpp"

namespace shaperstat::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

namespace {

// Room for a request head: browsers send every cookie of the host along.
// Beast keeps a header field in less than 64 KiB and throws beyond that, so
// the whole head stays below it.
constexpr std::uint32_t kHeaderLimit = 60 * 1024;

// The server's standard answer for a path that no route takes.
void NotFound(HttpResponse& response) {
  response.result(bh::status::not_found);
  response.set(bh::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found\n";
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, HttpServer& server)
    : stream_(std::move(socket)), server_(server), pieces_(server.stall_limit()) {}

void Session::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
}

void Session::Close(std::function<void()> closed) {
  pieces_.Fail();  // a handler waiting to send gives up
  asio::post(stream_.get_executor(), [self = shared_from_this(), closed = std::move(closed)] {
    beast::error_code ignored;
    self->stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->stream_.socket().close(ignored);
    if (closed) closed();
  });
}

void Session::CloseIfIdle() {
  // Decided on the strand: a request read since the caller looked is answered first.
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->answering_) return;
    beast::error_code ignored;
    self->stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->stream_.socket().close(ignored);
  });
}

void Session::Read() {
  if (server_.Closing()) return End();
  request_ = {};
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  bh::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void Session::OnRead(beast::error_code ec) {
  if (ec) return End();
  request_ = parser_->release();
  answering_ = true;
  server_.SessionBusy(this, true);
  response_ = HttpResponse{};
  pieces_.Reset();
  head_writer_.reset();
  head_.reset();
  response_.version(request_.version());
  response_.result(bh::status::ok);
  const Route* route = server_.router().Match(request_.target());
  if (route && route->offload) {
    // The work guard keeps the I/O threads running until the answer is written.
    asio::post(server_.workers(), [self = shared_from_this(), route,
                                   work = asio::make_work_guard(stream_.get_executor())] {
      self->Answer(route);
      asio::post(self->stream_.get_executor(), [self] { self->Write(); });
    });
    return;
  }
  Answer(route);
  Write();
}

void Session::Answer(const Route* route) {
  if (route) {
    // Pieces need a worker that may wait for the connection, a body, and chunks.
    const bool can_stream =
        route->offload && request_.method() != bh::verb::head && request_.version() >= 11;
    route->handler(request_, response_, can_stream ? this : nullptr);
  } else {
    NotFound(response_);
  }
}

void Session::Write() {
  if (head_) {  // the handler sent pieces
    if (pieces_.Finish(std::move(response_.body()))) return WriteNextPiece();
    // A piece is still being written; when the answer was given up, that
    // write is cancelled so the connection ends.
    beast::error_code ignored;
    if (pieces_.failed()) stream_.socket().cancel(ignored);
    return;
  }
  response_.keep_alive(request_.keep_alive() && !server_.Closing());
  response_.prepare_payload();
  if (request_.method() == bh::verb::head) {
    // The headers of the GET answer, Content-Length included, without the body.
    response_.body().clear();
  }
  bh::async_write(
      stream_, response_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void Session::OnWrite(beast::error_code ec) {
  answering_ = false;
  server_.SessionBusy(this, false);
  if (ec || !response_.keep_alive()) {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    return End();
  }
  Read();
}

bool Session::Send(std::string& piece) {
  if (!head_) StartPieces();
  bool start_writer = false;
  if (!pieces_.Push(piece, start_writer)) return false;
  if (start_writer) {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->head_writer_ ? self->WriteNextPiece() : self->WriteHead();
    });
  }
  return true;
}

// The head as the handler has set it, for a body of unknown length.
void Session::StartPieces() {
  response_.keep_alive(request_.keep_alive() && !server_.Closing());
  response_.chunked(true);
  head_.emplace(response_.base());
}

void Session::WriteHead() {
  head_writer_.emplace(*head_);
  bh::async_write_header(stream_, *head_writer_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           if (ec) self->pieces_.Fail();
                           self->WriteNextPiece();
                         });
}

void Session::WriteNextPiece() {
  bool done = false;
  if (const std::string* piece = pieces_.Front(done)) {
    asio::async_write(stream_, bh::make_chunk(asio::buffer(*piece)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->pieces_.Pop(!ec);
                        self->WriteNextPiece();
                      });
    return;
  }
  if (!done) return;  // idle until the handler sends more
  if (pieces_.failed()) return OnWrite(asio::error::operation_aborted);
  asio::async_write(
      stream_, bh::make_chunk_last(),
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void Session::End() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
  server_.SessionEnded(this);
}

}  // namespace shaperstat::http
