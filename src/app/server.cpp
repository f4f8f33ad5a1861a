#include "app/server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "collectors/config_state.hpp"
#include "collectors/registry.hpp"
#include "config/cli.hpp"
#include "config/duration.hpp"
#include "config/file.hpp"
#include "config/log_limits.hpp"
#include "config/option_check.hpp"
#include "http/favicon.hpp"
#include "http/landing_page.hpp"
#include "http/ratelimit.hpp"
#include "log/file_rotator.hpp"
#include "log/log.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process_collector.hpp"
#include "metrics/runtime_collector.hpp"

namespace shaperstat::app {
namespace {

namespace bh = boost::beast::http;

void WriteStatic(const http::StaticAnswer& answer, http::HttpResponse& response) {
  response.result(answer.status);
  response.set(bh::field::content_type, answer.content_type);
  if (answer.nosniff) response.set("X-Content-Type-Options", "nosniff");
  response.body().assign(answer.body.data(), answer.body.size());
}

// The metrics path is routed beside "/" and "/favicon.ico"; it has to be a
// path of its own.
Status CheckMetricsPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path == "/" || path == "/favicon.ico") {
    return Error{fmt::format(
        "invalid metrics path \"{}\": it must begin with \"/\" and differ from \"/\" and "
        "\"/favicon.ico\"",
        path)};
  }
  return Ok();
}

// The exposition's pieces, sent on through the connection.
class StreamPieces : public metrics::BodySink {
 public:
  explicit StreamPieces(http::BodyStream* stream) : stream_(stream) {}
  bool Send(std::string& piece) override { return stream_->Send(piece); }

 private:
  http::BodyStream* stream_;
};

}  // namespace

Server::Server(std::string name, std::string version, config::Config common,
               metrics::Registry& prom_registry, ExitEvent& exit_signal)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(std::move(common)),
      promReg_(prom_registry),
      ExitSignal_(exit_signal) {}

void Server::PrintVersion() const { SLOG_INFO("{} version: {}\n", Name, Version); }

Status Server::SetUp(int argc, char** argv) {
  if (auto exit_status = config::ParseCommandLine(argc, argv, options_, std::cerr, std::cerr)) {
    spdlog::default_logger_raw()->flush();
    std::exit(*exit_status);
  }
  config::CheckExporterOptions(options_);
  loadConfig();
  if (auto logging = setupLog(); !logging) return logging;
  SLOG_INFO("setup prom");
  if (auto registered = setupPromReg(); !registered) return registered;
  if (auto serving = setupHttpServer(); !serving) return serving;
  if (auto unpacked = config::Unpack(options_.config, ExporterConfig, *config_file_); !unpacked) {
    SLOG_ERROR("Failed to unpack config: {}", unpacked.error().message);
    SLOG_INFO("Use default config");
  }
  config::ApplyScrapeUri(options_, ExporterConfig);
  return Ok();
}

void Server::loadConfig() { config::loadConfig(options_.config, CommonConfig, *config_file_); }

Status Server::setupLog() {
  const auto& logging = CommonConfig.Logging;
  auto limits = config::ReadLogLimits(logging);
  if (!limits) return limits.error();
  log::Init(log::NewFileRotator(logging.LogPath, limits.value().max_size, limits.value().max_age),
            logging.Level);
  return Ok();
}

Status Server::setupPromReg() {
  if (!options_.enable_default_prom_reg) return Ok();
  if (auto r = promReg_.Register(std::make_shared<metrics::RuntimeCollector>()); !r) return r;
  return promReg_.Register(std::make_shared<metrics::ProcessCollector>());
}

Status Server::setupHttpServer() {
  if (auto registered = collectors::RegisterPrometheus(promReg_); !registered) return registered;
  if (auto registered = promReg_.Register(std::make_shared<collectors::ConfigState>(config_file_));
      !registered) {
    return registered;
  }
  if (auto path = CheckMetricsPath(CommonConfig.MetricsPath); !path) return path;

  http::Router router;
  router.HandleStreaming(
      CommonConfig.MetricsPath,
      [this](const http::HttpRequest& request, http::HttpResponse& response,
             http::BodyStream* stream) { ServeHTTP(request, response, stream); });

  if (options_.use_ratelimit) {
    auto limiter =
        http::RateLimiter::NewRateLimiter(options_.rate_limit_interval, options_.rate_limit_size);
    if (!limiter) {
      SLOG_ERROR("ratelimit middleware init error: {}", limiter.error().message);
      return limiter.error();
    }
    Use({http::Ratelimit(limiter.value(), config::FormatDuration(options_.rate_limit_interval),
                         options_.rate_limit_size)});
  }

  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name, "http", address).c_str(),
             stdout);
  std::fflush(stdout);

  auto page = http::NewLandingPage({.CSS = "",
                                    .Name = Name,
                                    .Links = {{CommonConfig.MetricsPath, "Metrics"}},
                                    .Version = Version});
  if (!page) {
    SLOG_ERROR("Failed to create landing page: {}", page.error().message);
    return page.error();
  }
  router.Handle("/", [landing = std::move(page).value()](const http::HttpRequest& request,
                                                         http::HttpResponse& response) {
    WriteStatic(landing.Answer(request.target()), response);
  });
  router.Handle("/favicon.ico",
                [icon = http::favicon{}](const http::HttpRequest&, http::HttpResponse& response) {
                  WriteStatic(icon.Answer(), response);
                });

  server_ = std::make_unique<http::HttpServer>(address, std::move(router));
  SLOG_INFO("Server is running on {}", address);
  return Ok();
}

void Server::Use(std::vector<http::HandlerFunc> steps) {
  for (auto& step : steps) handlers_.push_back(std::move(step));
}

void Server::ServeHTTP(const http::HttpRequest& request, http::HttpResponse& response,
                       http::BodyStream* stream) const {
  http::Request context{request, response, std::nullopt, handlers_};
  for (const auto& step : context.handlers) {
    step(context);
    if (context.error) return;
  }
  metrics::PreparedExposition prepared(promReg_, request[bh::field::accept],
                                       request[bh::field::accept_encoding]);
  // The head is set before the body is encoded: the first piece sent takes it
  // along. Only an uncompressed body goes in pieces, so no coding is set yet.
  response.result(prepared.status());
  response.set(bh::field::content_type, prepared.content_type());
  response.set(bh::field::vary, "Accept-Encoding");
  StreamPieces pieces(stream);
  auto exposition = prepared.Encode(stream ? &pieces : nullptr);
  if (!exposition.content_encoding.empty()) {
    response.set(bh::field::content_encoding, exposition.content_encoding);
  }
  response.body() = std::move(exposition.body);
}

Status Server::Run() {
  signals_.HandleSignals([this] { Exit(); });
  SLOG_INFO("{} sucessfully setup. SetUp running.", Name);
  SLOG_INFO("Runing  {}", Name);
  auto served = server_->ListenAndServe();
  if (!served) {
    SLOG_ERROR("ListenAndServe Error: {}\n", served.error().message);
    return served;
  }
  return Ok();
}

void Server::Stop() {
  SLOG_INFO("Stopping Server");
  log::LogOutput("Shutting down server...");
  if (!server_) return;
  auto stopped = server_->Shutdown(std::chrono::seconds(1));
  if (stopped) {
    SLOG_INFO("Server gracefully stopped");
  } else if (stopped.error().message == "context deadline exceeded") {
    SLOG_WARN("Server shutdown timed out");
  } else {
    SLOG_ERROR("Server Shutdown Error: {}", stopped.error().message);
  }
}

void Server::Exit() { ExitSignal_.Signal(); }

void Server::SetError(Error error) {
  std::lock_guard lock(error_mu_);
  Error_ = std::move(error);
}

std::optional<Error> Server::TakeError() {
  std::lock_guard lock(error_mu_);
  return std::exchange(Error_, std::nullopt);
}

}  // namespace shaperstat::app
