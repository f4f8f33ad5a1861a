#pragma once
// The OpenSSL server context that the TLS settings of the web configuration
// describe: certificate and key (checked to belong together), client
// certificate policy, protocol versions, ciphers and curves.

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "common/result.hpp"
#include "web/web_config.hpp"

namespace shaperstat::web {

Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const TlsServerConfig& config);

}  // namespace shaperstat::web
