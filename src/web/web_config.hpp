#pragma once
// The web configuration file shared by the Prometheus exporters
// (--web.config.file): TLS server settings, extra response headers and basic
// auth users. Parsed strictly: a key the schema does not know is an error.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace shaperstat::web {

// Whether and how the client must show a certificate.
enum class ClientAuth {
  kNone,              // NoClientCert
  kRequest,           // RequestClientCert: asked for, not checked
  kRequireAny,        // RequireAnyClientCert: required, not checked
  kVerifyIfGiven,     // VerifyClientCertIfGiven
  kRequireAndVerify,  // RequireAndVerifyClientCert
};

struct TlsServerConfig {
  // The certificate chain and its key, each from a file or inline PEM text.
  std::string cert_file;
  std::string key_file;
  std::string cert;
  std::string key;
  ClientAuth client_auth = ClientAuth::kNone;
  std::string client_ca_file;
  // Subject alternative names, one of which a client certificate must carry.
  std::vector<std::string> client_allowed_sans;
  int min_version = 0;  // OpenSSL's protocol version numbers; 0: the library's
  int max_version = 0;
  std::vector<std::string> cipher_suites;        // OpenSSL names, TLS 1.2 and older
  std::vector<std::string> tls13_cipher_suites;  // OpenSSL names, TLS 1.3
  std::vector<std::string> curves;               // OpenSSL group names
  bool prefer_server_cipher_suites = true;
};

// The highest bcrypt cost a basic auth hash may have. Each step doubles the
// work of a check: at cost 12 one check took 0.42 s on a 2-CPU build machine
// under load, so a password is checked well within a second; a hash above it
// is refused when the file is read rather than making every check slower.
inline constexpr int kMaxBcryptCost = 12;

struct WebConfig {
  std::optional<TlsServerConfig> tls;  // nothing: plain HTTP
  // Extra headers of every answer, by their name.
  std::map<std::string, std::string> headers;
  // Basic auth users and their bcrypt hashes; empty: no auth.
  std::map<std::string, std::string> users;
};

// Parses the file's text; relative file names are taken from `base_dir`.
// An error names the key at fault ("tls_server_config.min_version: ...").
Result<WebConfig> ParseWebConfig(const std::string& text, const std::string& base_dir);

// The files a configuration reads besides itself.
std::vector<std::string> FilesNamedBy(const WebConfig& config);

}  // namespace shaperstat::web
