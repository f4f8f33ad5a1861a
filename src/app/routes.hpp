#pragma once
// The routes beside the metrics path: the landing page on "/" (which also
// answers 404 for every path no other route takes) and the icon.

#include <span>
#include <string>

#include "common/result.hpp"
#include "http/landing_page.hpp"
#include "http/router.hpp"

namespace shaperstat::app {

// Fails when the metrics path cannot be routed beside the fixed routes (and
// the tree page's, when it is on).
Status CheckMetricsPath(const std::string& path, bool tree_page);

// Renders the landing page, linking to the metrics path (and the tree page,
// when it is on) and listing the collectors, and routes it and the icon. Fails
// when the page cannot be rendered.
Status RoutePages(http::Router& router, const std::string& name, const std::string& version,
                  const std::string& metrics_path, bool tree_page,
                  std::span<const http::LandingPageCollector> collectors);

}  // namespace shaperstat::app
