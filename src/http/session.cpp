#include "http/session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <string>

#include "http/router.hpp"

namespace shaperstat::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

namespace {

// Room for a request head: browsers send every cookie of the host along.
// Beast keeps a header field in less than 64 KiB and throws beyond that, so
// the whole head stays below it. A larger head is answered with 431.
constexpr std::uint32_t kHeaderLimit = 60 * 1024;
// No route reads a body; a larger one is answered with 413.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// What one read of a kept-alive connection's next request takes at most.
constexpr std::size_t kReadSize = 4096;
// How long a closing connection reads on what the client still sends.
constexpr auto kLinger = std::chrono::seconds(1);

// The server's standard answer for a path that no route takes.
void NotFound(OutgoingResponse& response) {
  response.result(bh::status::not_found);
  response.set(bh::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found\n";
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, SessionContext context)
    : stream_(std::move(socket)), context_(context), pieces_(context.limits.piece_wait) {}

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

// Waits for the next request. A kept-alive connection may rest for the idle
// time; once a request's first byte is there (or on a fresh connection) its
// head must come within the read limit.
void Session::Read() {
  if (context_.owner.Closing()) return End();
  request_ = {};
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  if (first_request_ || buffer_.size() > 0) return ReadHead();
  stream_.expires_after(context_.limits.idle);
  stream_.async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](beast::error_code ec, std::size_t size) {
                            if (ec) return self->End();
                            self->buffer_.commit(size);
                            self->ReadHead();
                          });
}

void Session::ReadHead() {
  stream_.expires_after(context_.limits.read_request);
  bh::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
}

void Session::OnHead(beast::error_code ec) {
  first_request_ = false;
  if (ec) return Refuse(ec);
  if (parser_->is_done()) return OnRequest({});
  stream_.expires_after(context_.limits.read_request);
  bh::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
}

void Session::OnRequest(beast::error_code ec) {
  if (ec) return Refuse(ec);
  stream_.expires_never();
  request_ = parser_->release();
  answering_ = true;
  context_.owner.SessionBusy(this, true);
  response_ = OutgoingResponse{};
  pieces_.Reset();
  head_writer_.reset();
  head_.reset();
  response_.version(request_.version());
  response_.result(bh::status::ok);
  const Route* route = context_.router.Match(request_.target());
  if (route && route->offload) {
    // The work guard keeps the I/O threads running until the answer is written.
    asio::post(context_.workers, [self = shared_from_this(), route,
                                  work = asio::make_work_guard(stream_.get_executor())] {
      self->Answer(route);
      asio::post(self->stream_.get_executor(), [self] { self->Write(); });
    });
    return;
  }
  Answer(route);
  Write();
}

// A request that could not be read: one too large is answered with its
// status before the connection ends; any other (a client gone, a time limit
// passed, a malformed request) ends the connection at once.
void Session::Refuse(beast::error_code ec) {
  if (ec == bh::error::header_limit) return Reject(bh::status::request_header_fields_too_large);
  // A body past the limit, announced in the head or found while reading it.
  if (ec == bh::error::body_limit) return Reject(bh::status::payload_too_large);
  End();
}

void Session::Reject(bh::status status) {
  response_ = OutgoingResponse{};
  response_.version(11);
  response_.result(status);
  response_.set(bh::field::content_type, "text/plain; charset=utf-8");
  response_.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(bh::obsolete_reason(status));
  response_.keep_alive(false);
  response_.prepare_payload();
  stream_.expires_after(context_.limits.send_stall);
  bh::async_write(
      stream_, response_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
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
  response_.keep_alive(request_.keep_alive() && !context_.owner.Closing());
  response_.prepare_payload();
  if (request_.method() == bh::verb::head) {
    // The headers of the GET answer, Content-Length included, without the body.
    response_.body().clear();
  }
  stream_.expires_after(context_.limits.send_stall);
  bh::async_write(
      stream_, response_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void Session::OnWrite(beast::error_code ec) {
  stream_.expires_never();
  answering_ = false;
  context_.owner.SessionBusy(this, false);
  if (ec) return End();
  if (!response_.keep_alive()) return Linger();
  Read();
}

// Ends the sending side and reads on for a moment before the socket closes:
// closing with unread bytes from the client would reset the connection, and
// the client could lose the answer sent just before.
void Session::Linger() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLinger);
  Discard();
}

void Session::Discard() {
  stream_.async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->End();
                            self->Discard();
                          });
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
  response_.keep_alive(request_.keep_alive() && !context_.owner.Closing());
  response_.chunked(true);
  head_.emplace(response_.base());
}

void Session::WriteHead() {
  head_writer_.emplace(*head_);
  stream_.expires_after(context_.limits.send_stall);
  bh::async_write_header(stream_, *head_writer_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           if (ec) self->pieces_.Fail();
                           self->WriteNextPiece();
                         });
}

void Session::WriteNextPiece() {
  bool done = false;
  if (const std::string* piece = pieces_.Front(done)) {
    stream_.expires_after(context_.limits.send_stall);
    asio::async_write(stream_, bh::make_chunk(asio::buffer(*piece)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->pieces_.Pop(!ec);
                        self->WriteNextPiece();
                      });
    return;
  }
  if (!done) return;  // idle until the handler sends more
  if (pieces_.failed()) return OnWrite(asio::error::operation_aborted);
  stream_.expires_after(context_.limits.send_stall);
  asio::async_write(
      stream_, bh::make_chunk_last(),
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void Session::End() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
  context_.owner.SessionEnded(this);
}

}  // namespace shaperstat::http
