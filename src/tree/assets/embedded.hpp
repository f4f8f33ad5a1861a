#pragma once
// The tree page's files, compiled into the binary at build time
// (cmake/embed_assets.cmake generates the definitions).

#include <string_view>

namespace shaperstat::tree::assets {

std::string_view Page();        // tree.html
std::string_view Script();      // tree.js
std::string_view StyleSheet();  // tree.css

}  // namespace shaperstat::tree::assets
