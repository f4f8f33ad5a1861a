#pragma once
// The rules of HTTP/1.1 that a request head must keep before it is served,
// and the request target in the form the router takes.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <string_view>

namespace shaperstat::http {

// Whether the head may be served: exactly one Host (an HTTP/1.0 request may
// have none), and no Transfer-Encoding in an HTTP/1.0 request, whose body's
// framing could not be trusted. A head that breaks one is answered with 400.
bool HeadKeepsTheRules(const boost::beast::http::request_header<>& head);

// The path and query of an absolute-form target ("http://host/metrics?x"
// is "/metrics?x"); any other target as it is.
std::string_view OriginForm(std::string_view target);

}  // namespace shaperstat::http
