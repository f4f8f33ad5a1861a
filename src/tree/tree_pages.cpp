/*
 * Routes the tree page, its script and style sheet, and the JSON. The three files are fixed texts
 * served through File, while the JSON is asked of the TreeSource when a request comes, behind the
 * given steps. Answer gives both the same basic headers, and File adds the content policy.
 */
#include "tree/tree_pages.hpp"

#include <string_view>
#include <utility>

#include "http/middleware.hpp"
#include "tree/assets/embedded.hpp"

namespace shaperstat::tree {
namespace {

namespace bh = boost::beast::http;

// Nothing but the page's own files and requests to its own origin.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void Answer(http::OutgoingResponse& response, std::string_view content_type,
            std::string_view body) {
  response.result(bh::status::ok);
  response.set(bh::field::content_type, content_type);
  response.set("X-Content-Type-Options", "nosniff");
  response.set(bh::field::cache_control, "no-store");
  response.body().assign(body.data(), body.size());
}

http::Handler File(std::string_view content_type, std::string_view body) {
  // The handler keeps views only, so the text and its type must live as long as the router can
  // call it; Answer copies the body into each response.
  return [content_type, body](const http::IncomingRequest&, http::OutgoingResponse& response) {
    Answer(response, content_type, body);
    response.set("Content-Security-Policy", kContentSecurityPolicy);
  };
}

}  // namespace

void RouteTree(http::Router& router, std::shared_ptr<TreeSource> source,
               std::vector<http::HandlerFunc> steps) {
  router.Handle(kPagePath, File("text/html; charset=utf-8", assets::Page()));
  router.Handle("/tree/tree.js", File("text/javascript; charset=utf-8", assets::Script()));
  router.Handle("/tree/tree.css", File("text/css; charset=utf-8", assets::StyleSheet()));
  router.HandleStreaming(
      kApiPath,
      http::WithSteps(std::move(steps), [source = std::move(source)](
                                            const http::IncomingRequest&,
                                            http::OutgoingResponse& response, http::BodyStream*) {
        // Holding the shared pointer keeps the text alive while Answer copies it, even if another
        // request replaces it in the source.
        const auto json = source->Json();
        Answer(response, "application/json", *json);
      }));
}

}  // namespace shaperstat::tree
