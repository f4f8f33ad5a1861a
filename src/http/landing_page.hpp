#pragma once
// The landing page of "/": a small HTML page naming the program, linking to
// its metrics, listing its collectors (on or off) and showing its version. It is rendered once at
// set-up and served from memory; every other path that reaches "/" gets a 404.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace shaperstat::http {

// A fixed answer served from memory: what the HTTP server writes back.
struct StaticAnswer {
  unsigned status;
  std::string_view content_type;
  std::string_view body;
  bool nosniff;  // whether to send "X-Content-Type-Options: nosniff"
};

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// One collector and whether it runs.
struct LandingPageCollector {
  std::string Name;
  bool On;
};

struct LandingPageConfig {
  std::string CSS;  // empty: the built-in style sheet
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

struct LandingPageHandler {
  std::string landingPage;

  // The answer to a request whose request-target is `target` (path and
  // optional query): the page for exactly "/", else 404 page not found.
  StaticAnswer Answer(std::string_view target) const;
};

// Renders the page, with a table of the collectors and whether each runs
// (none: no table); values are inserted as given, without HTML escaping.
Result<LandingPageHandler> NewLandingPage(const LandingPageConfig& config,
                                          std::span<const LandingPageCollector> collectors = {});

}  // namespace shaperstat::http
