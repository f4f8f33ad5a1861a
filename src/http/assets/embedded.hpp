#pragma once
// The asset files of this directory, compiled into the binary at build time
// (cmake/embed_assets.cmake generates the definitions).

#include <string_view>

namespace shaperstat::http::assets {

// The landing page's built-in style sheet (style.css).
std::string_view StyleSheet();

// The built-in icon (favicon.ico), drawn by scripts/make-favicon.py.
std::string_view FaviconIcon();

}  // namespace shaperstat::http::assets
