#pragma once
// The web configuration's names for TLS settings (the Go names the exporters
// of the ecosystem use) and what OpenSSL calls the same thing.

#include <optional>
#include <string>
#include <string_view>

#include "web/web_config.hpp"

namespace shaperstat::web {

struct CipherName {
  std::string_view openssl;
  bool tls13;  // set through OpenSSL's TLS 1.3 list, not the cipher string
};

std::optional<int> TlsVersionNamed(std::string_view name);          // "TLS12"
std::optional<ClientAuth> ClientAuthNamed(std::string_view name);   // "RequireAndVerifyClientCert"
std::optional<CipherName> CipherSuiteNamed(std::string_view name);  // "TLS_AES_128_GCM_SHA256"
std::optional<std::string_view> CurveNamed(std::string_view name);  // "CurveP256"

}  // namespace shaperstat::web
