#pragma once
// The built-in icon served at "/favicon.ico".

#include <string_view>

#include "http/assets/embedded.hpp"
#include "http/landing_page.hpp"

namespace shaperstat::http {

struct favicon {
  std::string_view body = assets::FaviconIcon();

  // The icon with status 200, whatever the request.
  StaticAnswer Answer() const;
};

}  // namespace shaperstat::http
