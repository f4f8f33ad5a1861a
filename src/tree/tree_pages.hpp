#pragma once
// The tree page: "/tree" (a page drawing the tree, with its script and style
// sheet, all built in) and "/api/v1/tree" (the tree as JSON, which the page
// reads). The page may load nothing but its own files and the JSON.

#include <memory>
#include <vector>

#include "http/request.hpp"
#include "http/router.hpp"
#include "tree/tree_source.hpp"

namespace shaperstat::tree {

// The addresses of the page and of the JSON.
inline constexpr const char* kPagePath = "/tree";
inline constexpr const char* kApiPath = "/api/v1/tree";

// Routes the page, its files and the JSON; the JSON runs `steps` (the metrics
// path's rate limit) first.
void RouteTree(http::Router& router, std::shared_ptr<TreeSource> source,
               std::vector<http::HandlerFunc> steps);

}  // namespace shaperstat::tree
