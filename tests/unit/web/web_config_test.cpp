// The web configuration file: what a good one holds, why a bad one stops
// start-up (naming its key), the files it names, its watch, and basic auth.

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/tls1.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "support/self_signed.hpp"
#include "support/temp_dir.hpp"
#include "web/basic_auth.hpp"
#include "web/security.hpp"
#include "web/web_config.hpp"

namespace shaperstat::web {
namespace {

using testing::KeyPair;
using testing::LogCapture;
using testing::SelfSigned;
using testing::TempDir;

std::string ErrorOf(const Result<WebConfig>& parsed) {
  return parsed ? std::string("(parsed)") : parsed.error().message;
}

// A bcrypt hash of `password` at the lowest cost, made as htpasswd would.
std::string BcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt)) return {};
  auto data = std::make_unique<crypt_data>();
  return crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
}

TEST(WebConfigTest, GoodFilesAreRead) {
  const std::string hash = BcryptHash("secret");
  auto parsed = ParseWebConfig(
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: /abs/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca.crt\n"
      "  client_allowed_sans: [scraper.example]\n"
      "  min_version: TLS13\n"
      "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]\n"
      "  curve_preferences: [X25519, CurveP256]\n"
      "  prefer_server_cipher_suites: false\n"
      "http_server_config:\n"
      "  headers:\n"
      "    X-Frame-Options: deny\n"
      "    Strict-Transport-Security: max-age=31536000\n"
      "basic_auth_users:\n"
      "  alice: " +
          hash + "\n",
      "/etc/shaperstat");
  ASSERT_TRUE(parsed) << ErrorOf(parsed);
  const WebConfig& config = parsed.value();
  ASSERT_TRUE(config.tls);
  EXPECT_EQ(config.tls->cert_file, "/etc/shaperstat/server.crt");  // beside the file
  EXPECT_EQ(config.tls->key_file, "/abs/server.key");
  EXPECT_EQ(config.tls->client_auth, ClientAuth::kRequireAndVerify);
  EXPECT_EQ(config.tls->client_allowed_sans, std::vector<std::string>{"scraper.example"});
  EXPECT_EQ(config.tls->min_version, TLS1_3_VERSION);
  EXPECT_EQ(config.tls->max_version, 0);
  EXPECT_EQ(config.tls->cipher_suites, std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_EQ(config.tls->tls13_cipher_suites, std::vector<std::string>{"TLS_AES_128_GCM_SHA256"});
  EXPECT_EQ(config.tls->curves, (std::vector<std::string>{"X25519", "P-256"}));
  EXPECT_FALSE(config.tls->prefer_server_cipher_suites);
  EXPECT_EQ(config.headers.at("X-Frame-Options"), "deny");
  EXPECT_EQ(config.users.at("alice"), hash);
  EXPECT_EQ(FilesNamedBy(config),
            (std::vector<std::string>{"/etc/shaperstat/server.crt", "/abs/server.key",
                                      "/etc/shaperstat/ca.crt"}));

  for (const char* plain :
       {"", "# nothing\n", "tls_server_config:\n", "http_server_config: {}\n"}) {
    auto empty = ParseWebConfig(plain, "/etc");
    ASSERT_TRUE(empty) << plain << ": " << ErrorOf(empty);
    EXPECT_FALSE(empty.value().tls) << plain;
    EXPECT_TRUE(empty.value().users.empty()) << plain;
  }
}

TEST(WebConfigTest, BadFilesNameTheirKey) {
  const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
  const struct {
    std::string text;
    std::string key;  // what the error names
  } cases[] = {
      {"tls_sever_config: {}\n", "tls_sever_config: unknown key"},
      {tls + "  certfile: x\n", "tls_server_config.certfile: unknown key"},
      {"http_server_config:\n  header: {}\n", "http_server_config.header: unknown key"},
      {"tls_server_config: [a]\n", "tls_server_config: not a mapping"},
      {"tls_server_config:\n  key_file: a.key\n", "tls_server_config.cert_file: missing"},
      {"tls_server_config:\n  cert_file: a.crt\n", "tls_server_config.key_file: missing"},
      {tls + "  cert: PEM\n", "tls_server_config.cert: cert and cert_file"},
      {tls + "  min_version: TLS14\n", "tls_server_config.min_version: unknown TLS version"},
      {tls + "  max_version: tls12\n", "tls_server_config.max_version: unknown TLS version"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config.min_version: above max_version"},
      {tls + "  client_auth_type: RequireClientCert\n", "tls_server_config.client_auth_type"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file"},
      {tls + "  client_ca_file: ca.crt\n", "tls_server_config.client_auth_type"},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a]\n",
       "tls_server_config.client_allowed_sans"},
      {tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n", "tls_server_config.cipher_suites"},
      {tls + "  curve_preferences: [CurveP192]\n", "tls_server_config.curve_preferences"},
      {tls + "  prefer_server_cipher_suites: maybe\n",
       "tls_server_config.prefer_server_cipher_suites"},
      {"http_server_config:\n  headers:\n    Server: x\n",
       "http_server_config.headers.Server: this header can not be configured"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "http_server_config.headers.X-Content-Type-Options: invalid value"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "http_server_config.headers.X-Frame-Options: invalid value"},
      {"basic_auth_users:\n  bob: plaintext\n", "basic_auth_users.bob: not a bcrypt hash"},
      {"basic_auth_users:\n  bob: $1$abcdefgh$0123456789012345678901\n",
       "basic_auth_users.bob: not a bcrypt hash"},
      {"basic_auth_users:\n  bob: " + BcryptHash("x").substr(0, 59) + "\n",
       "basic_auth_users.bob: not a bcrypt hash"},
      {"basic_auth_users: [bob]\n", "basic_auth_users: not a mapping"},
      {"tls_server_config: {\n", "yaml: line"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseWebConfig(c.text, "/etc");
    EXPECT_FALSE(parsed) << c.text;
    EXPECT_NE(ErrorOf(parsed).find(c.key), std::string::npos)
        << c.text << "\nerror: " << ErrorOf(parsed) << "\nwanted: " << c.key;
  }
}

TEST(WebConfigTest, BcryptHashesOfEveryPrefixAreAccepted) {
  const std::string hash = BcryptHash("pw");
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    const std::string text =
        std::string("basic_auth_users:\n  u: '") + prefix + hash.substr(4) + "'\n";
    auto parsed = ParseWebConfig(text, "/etc");
    EXPECT_TRUE(parsed) << prefix << ": " << ErrorOf(parsed);
  }
}

// The files the configuration names are read at load: missing ones and a
// key of another certificate stop it.
TEST(LoadSecurityTest, CertificateFilesAreChecked) {
  TempDir dir;
  const KeyPair first = SelfSigned(1);
  const KeyPair second = SelfSigned(2);
  dir.Write("a.crt", first.cert);
  dir.Write("a.key", first.key);
  dir.Write("b.key", second.key);
  dir.Write("junk.crt", "not a certificate\n");
  const struct {
    std::string tls;
    std::string error;  // empty: loads
  } cases[] = {
      {"cert_file: a.crt\n  key_file: a.key", ""},
      {"cert_file: missing.crt\n  key_file: a.key", "tls_server_config.cert_file: "},
      {"cert_file: junk.crt\n  key_file: a.key", "tls_server_config.cert_file: "},
      {"cert_file: a.crt\n  key_file: missing.key", "tls_server_config.key_file: "},
      // OpenSSL finds the mismatch when it loads the key, or the check after.
      {"cert_file: a.crt\n  key_file: b.key", "match"},
      {"cert_file: a.crt\n  key_file: a.key\n  client_auth_type: VerifyClientCertIfGiven\n"
       "  client_ca_file: missing.crt",
       "tls_server_config.client_ca_file: "},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("web.yml", "tls_server_config:\n  " + c.tls + "\n");
    auto loaded = LoadSecurity(path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.tls << ": " << loaded.error().message;
      EXPECT_TRUE(loaded.value()->tls) << c.tls;
      continue;
    }
    ASSERT_FALSE(loaded) << c.tls;
    EXPECT_EQ(loaded.error().message.rfind("web config " + path + ": ", 0), 0u)
        << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(c.error), std::string::npos) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find("tls_server_config."), std::string::npos)
        << loaded.error().message;
  }
}

// Inline PEM text serves as the files do.
TEST(LoadSecurityTest, InlineCertificateAndKey) {
  TempDir dir;
  const KeyPair pair = SelfSigned(7);
  auto indent = [](const std::string& pem) {
    std::string out;
    for (char c : pem) out += c == '\n' ? std::string("\n    ") : std::string(1, c);
    return out;
  };
  const std::string path =
      dir.Write("web.yml", "tls_server_config:\n  cert: |\n    " + indent(pair.cert) +
                               "\n  key: |\n    " + indent(pair.key) + "\n");
  auto loaded = LoadSecurity(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded.value()->tls);
}

// Writes `content` over `path` so that its stamp surely changes.
void Rewrite(TempDir& dir, const std::string& name, const std::string& content) {
  const std::string temporary = dir.Write(name + ".new", content);
  std::filesystem::rename(temporary, dir.path() / name);
}

TEST(WebConfigWatchTest, RereadsChangedFilesAndKeepsTheLastGoodOnes) {
  TempDir dir;
  const KeyPair first = SelfSigned(1);
  dir.Write("a.crt", first.cert);
  dir.Write("a.key", first.key);
  const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
  const std::string path = dir.Write("web.yml", tls);
  auto opened = WebConfigWatch::Open(path);
  ASSERT_TRUE(opened) << opened.error().message;
  WebConfigWatch& watch = *opened.value();

  LogCapture log;
  const auto initial = watch.Current();
  EXPECT_EQ(watch.Current(), initial) << "nothing changed: nothing is read again";

  // A rotated certificate is read again.
  const KeyPair second = SelfSigned(2);
  Rewrite(dir, "a.crt", second.cert);
  Rewrite(dir, "a.key", second.key);
  const auto rotated = watch.Current();
  EXPECT_NE(rotated, initial);
  EXPECT_NE(rotated->tls, initial->tls);

  // A bad file leaves the last good settings, logged once for the change.
  Rewrite(dir, "web.yml", tls + "  bogus: 1\n");
  EXPECT_EQ(watch.Current(), rotated);
  EXPECT_EQ(watch.Current(), rotated);
  std::size_t warnings = 0;
  for (const auto& line : log.Lines()) {
    if (line.starts_with("warning: ")) {
      ++warnings;
      EXPECT_NE(line.find("tls_server_config.bogus: unknown key"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1u) << log.Text();

  // Fixed again, with a header added: read again.
  Rewrite(dir, "web.yml",
          tls + "http_server_config:\n  headers:\n    X-Content-Type-Options: nosniff\n");
  const auto fixed = watch.Current();
  EXPECT_NE(fixed, rotated);
  EXPECT_EQ(fixed->config.headers.at("X-Content-Type-Options"), "nosniff");
}

TEST(BasicAuthTest, SplitsCredentials) {
  const struct {
    std::string header;
    bool valid;
    std::string user;
    std::string password;
  } cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},  // the scheme ignores case
      {"Basic YWxpY2U6YTpi", true, "alice", "a:b"},         // a colon in the password
      {"Basic YWxpY2U6", true, "alice", ""},                // "alice:"
      {"Basic YTpiYw==", true, "a", "bc"},                  // padding
      {"Basic YWxpY2U=", false, "", ""},                    // no colon
      {"Basic !!!!", false, "", ""},
      {"Basic YWxpY2U6c2VjcmV", false, "", ""},  // not a multiple of four
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string user;
    std::string password;
    EXPECT_EQ(SplitBasicCredentials(c.header, user, password), c.valid) << c.header;
    if (!c.valid) continue;
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(BasicAuthTest, VerifiesAgainstBcryptAndRemembersOnlyWhatVerified) {
  BasicAuth auth({{"alice", BcryptHash("secret")}, {"bob", BcryptHash("hunter2")}});
  const struct {
    std::string user;
    std::string password;
    bool allowed;
  } cases[] = {
      {"alice", "secret", true},
      {"alice", "secret", true},  // from the cache
      {"alice", "Secret", false},
      {"alice", "secret ", false},
      {"alice", std::string("secret\0x", 8), false},
      {"alice", "hunter2", false},  // another user's password
      {"bob", "hunter2", true},
      {"bob", "secret", false},    // after alice's password was remembered
      {"carol", "secret", false},  // no such user
      {"", "", false},
      {"alice", "secret", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth.Verify(c.user, c.password), c.allowed) << c.user << ":" << c.password;
  }
  EXPECT_TRUE(auth.Allows("Basic YWxpY2U6c2VjcmV0"));
  EXPECT_FALSE(auth.Allows("Basic YWxpY2U6c2VjcmV1"));
  EXPECT_FALSE(auth.Allows(""));
}

}  // namespace
}  // namespace shaperstat::web
