#pragma once
// The request pipeline of the metrics path: a Request travels through the
// HandlerFunc steps in order; a step that stops it sets `error` and answers.

#include <boost/beast/http.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "common/result.hpp"

namespace shaperstat::http {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct Request;
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const HttpRequest& request;
  HttpResponse& response;
  std::optional<Error> error;
  std::vector<HandlerFunc> handlers;

  // Answers with `status`, Content-Type text/html and the error's text as the body.
  void Fail(unsigned status);
};

}  // namespace shaperstat::http
