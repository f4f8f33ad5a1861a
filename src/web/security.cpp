#include "web/security.hpp"

#include <sys/stat.h>

#include "common/files.hpp"
#include "log/log.hpp"
#include "web/tls_context.hpp"

namespace shaperstat::web {
namespace {

constexpr std::size_t kMaxWebConfigBytes = 1 << 20;

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> WatchedFiles(const std::string& path, const Security& security) {
  std::vector<std::string> files{path};
  for (auto& file : FilesNamedBy(security.config)) files.push_back(std::move(file));
  return files;
}

}  // namespace

Result<std::shared_ptr<const Security>> LoadSecurity(const std::string& path) {
  auto wrap = [&path](const Error& error) {
    return Error::Wrap("web config " + path + ": ", error);
  };
  auto text = ReadWholeFile(path, kMaxWebConfigBytes);
  if (!text) return wrap(text.error());
  auto config = ParseWebConfig(text.value(), DirectoryOf(path));
  if (!config) return wrap(config.error());
  auto security = std::make_shared<Security>();
  security->config = std::move(config).value();
  if (security->config.tls) {
    auto tls = MakeTlsContext(*security->config.tls);
    if (!tls) return wrap(tls.error());
    security->tls = std::move(tls).value();
  }
  if (!security->config.users.empty()) {
    security->auth = std::make_shared<BasicAuth>(security->config.users);
  }
  return std::shared_ptr<const Security>(std::move(security));
}

Result<std::unique_ptr<WebConfigWatch>> WebConfigWatch::Open(std::string path) {
  auto security = LoadSecurity(path);
  if (!security) return security.error();
  return std::unique_ptr<WebConfigWatch>(
      new WebConfigWatch(std::move(path), std::move(security).value()));
}

WebConfigWatch::WebConfigWatch(std::string path, std::shared_ptr<const Security> security)
    : path_(std::move(path)), current_(std::move(security)) {
  files_ = WatchedFiles(path_, *current_);
  loaded_ = Stamps();
}

std::vector<WebConfigWatch::Stamp> WebConfigWatch::Stamps() const {
  std::vector<Stamp> stamps;
  for (const auto& file : files_) {
    struct stat st {};
    Stamp stamp;
    if (::stat(file.c_str(), &st) == 0) {
      stamp = Stamp{true,
                    st.st_dev,
                    st.st_ino,
                    st.st_size,
                    st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

std::shared_ptr<const Security> WebConfigWatch::Current() {
  std::lock_guard lock(mu_);
  const auto stamps = Stamps();
  if (stamps == loaded_ || stamps == rejected_) return current_;
  auto security = LoadSecurity(path_);
  if (!security) {
    rejected_ = stamps;
    SLOG_WARN("keeping the last good web configuration: {}", security.error().message);
    return current_;
  }
  current_ = std::move(security).value();
  files_ = WatchedFiles(path_, *current_);
  loaded_ = Stamps();
  rejected_.clear();
  SLOG_INFO("web configuration read again from {}", path_);
  return current_;
}

}  // namespace shaperstat::web
