#pragma once
// What the web configuration file asks of every connection, and the watch on
// that file: it is looked at again for each new connection (a stat of it and
// of the files it names), and read again only when one of them changed, so
// certificates rotate without a restart. A reading is used only when none of
// the files changed while it was read; a file that became bad, an empty
// file, and a file that would take TLS or basic auth away from the running
// listener all leave the last good settings in force, logged once for each
// change.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "config/web_config_state.hpp"
#include "web/basic_auth.hpp"
#include "web/web_config.hpp"

namespace shaperstat::web {

struct Security {
  WebConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::shared_ptr<BasicAuth> auth;                 // null: no auth
};

// Identity and state of one file; equal stamps mean an unchanged file.
struct FileStamp {
  bool exists = false;
  unsigned long device = 0, inode = 0;
  long long size = 0, modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The settings of the file and every file it names (the file first), with
// the stamps those files had before they were read: a change made during the
// read is seen at the next look.
struct Reading {
  std::shared_ptr<const Security> security;
  std::vector<std::string> files;
  std::vector<FileStamp> stamps;
  bool empty = false;  // the file held nothing but blanks
};

// Reads the file and everything it names until no file changed during a
// whole read; fails when the files are bad or kept changing over a few reads.
Result<Reading> ReadSettled(const std::string& path, const std::shared_ptr<DecoyHashes>& decoys);

class WebConfigWatch {
 public:
  // Fails when the file or anything it names is bad; whatever the file
  // holds is applied. `state` is told how each reading went.
  static Result<std::unique_ptr<WebConfigWatch>> Open(
      std::string path, std::shared_ptr<config::WebConfigState> state);

  // The settings for a new connection.
  std::shared_ptr<const Security> Current();

 private:
  WebConfigWatch(std::string path, std::shared_ptr<config::WebConfigState> state,
                 std::shared_ptr<DecoyHashes> decoys, Reading reading);
  void Apply(Reading reading);
  // Leaves the last good settings in force until the files change again.
  void Keep(std::vector<FileStamp> stamps, const std::string& why);

  const std::string path_;
  const std::shared_ptr<config::WebConfigState> state_;
  const std::shared_ptr<DecoyHashes> decoys_;
  std::mutex mu_;
  std::shared_ptr<const Security> current_;
  std::vector<std::string> files_;   // the file and those the current settings name
  std::vector<FileStamp> loaded_;    // their stamps before the settings were read
  std::vector<FileStamp> rejected_;  // their stamps when a reading was last not applied
};

}  // namespace shaperstat::web
