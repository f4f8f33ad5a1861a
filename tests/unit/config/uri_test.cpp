#include "config/uri.hpp"

#include <gtest/gtest.h>

namespace shaperstat::config {
namespace {

TEST(ValidateURI, AcceptsAbsoluteHttpAndHttpsUris) {
  const char* const accepted[] = {
      "http://a/b",
      "https://a/b",
      "http://localhost:9062/metrics",
      "https://user:secret@example.com:8443/stats?format=json&x=1",
      "HTTP://EXAMPLE.COM/",
      "http://[::1]:9062/metrics",
      "http://[fe80::1%25eth0]/",
      "http://a",
      "http://a/%41%42",
      "http:relative",  // an opaque URI still has a scheme
  };
  for (const char* uri : accepted) {
    auto status = ValidateURI(uri);
    EXPECT_TRUE(status) << uri << ": " << status.error().message;
  }
}

struct UriErrorCase {
  const char* uri;
  const char* message;
};

TEST(ValidateURI, NamesWhatIsWrong) {
  const UriErrorCase cases[] = {
      {"/path", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"ftp://x", "unsupported scheme: ftp"},
      {"FTP://x/", "unsupported scheme: ftp"},
      {"mailto:someone@example.com", "unsupported scheme: mailto"},
      {"http://a/#frag",
       "invalid URI format: parse \"http://a/#frag\": unexpected fragment in request URI"},
      {"garbage", "invalid URI format: parse \"garbage\": invalid URI for request"},
      {"a/b:c", "invalid URI format: parse \"a/b:c\": invalid URI for request"},
      {"", "invalid URI format: parse \"\": empty url"},
      {":8080/x", "invalid URI format: parse \":8080/x\": missing protocol scheme"},
      {"http://a b/",
       "invalid URI format: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://a:port/",
       "invalid URI format: parse \"http://a:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://a/%zz", "invalid URI format: parse \"http://a/%zz\": invalid URL escape \"%zz\""},
      {"http://a/%4", "invalid URI format: parse \"http://a/%4\": invalid URL escape \"%4\""},
      {"http://a%2fb/", "invalid URI format: parse \"http://a%2fb/\": invalid URL escape \"%2f\""},
      {"http://us er@a/",
       "invalid URI format: parse \"http://us er@a/\": net/url: invalid userinfo"},
      {"http://a/\tb",
       "invalid URI format: parse \"http://a/\\tb\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto status = ValidateURI(c.uri);
    ASSERT_FALSE(status) << c.uri;
    EXPECT_EQ(status.error().message, c.message);
  }
}

}  // namespace
}  // namespace shaperstat::config
