#pragma once
// The request pipeline of the metrics path: a Request travels through the
// HandlerFunc steps in order; a step that stops it sets `error` and answers.

#include <boost/beast/http.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "common/result.hpp"

namespace shaperstat::http {

// The request as it came off the connection, and the response being made for it.
using IncomingRequest = boost::beast::http::request<boost::beast::http::string_body>;
using OutgoingResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct Request {
  const IncomingRequest& request;
  OutgoingResponse& response;
  std::optional<Error> error;

  // Answers with `status`, Content-Type text/html and the error's text as the body.
  void Fail(unsigned status);
};

using HandlerFunc = std::function<void(Request&)>;

}  // namespace shaperstat::http
