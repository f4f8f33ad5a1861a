#pragma once
// What the web configuration file asks of every connection, and the watch on
// that file: it is looked at again for each new connection (a stat of it and
// of the files it names), and read again only when one of them changed, so
// certificates rotate without a restart. A file that became bad leaves the
// last good settings in force; why is logged once for each change.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "web/basic_auth.hpp"
#include "web/web_config.hpp"

namespace shaperstat::web {

struct Security {
  WebConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::shared_ptr<BasicAuth> auth;                 // null: no auth
};

// Reads and checks the file and everything it names.
Result<std::shared_ptr<const Security>> LoadSecurity(const std::string& path);

class WebConfigWatch {
 public:
  // Fails when the file or anything it names is bad.
  static Result<std::unique_ptr<WebConfigWatch>> Open(std::string path);

  // The settings for a new connection.
  std::shared_ptr<const Security> Current();

 private:
  // Identity and state of one file; equal stamps mean an unchanged file.
  struct Stamp {
    bool exists = false;
    unsigned long device = 0, inode = 0;
    long long size = 0, modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  WebConfigWatch(std::string path, std::shared_ptr<const Security> security);
  std::vector<Stamp> Stamps() const;

  const std::string path_;
  std::mutex mu_;
  std::shared_ptr<const Security> current_;
  std::vector<std::string> files_;  // the file and those the current settings name
  std::vector<Stamp> loaded_;       // their stamps when the settings were read
  std::vector<Stamp> rejected_;     // their stamps when they were last found bad
};

}  // namespace shaperstat::web
