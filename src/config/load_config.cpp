/*
 * Loads the common configuration in three steps: read the text, decode it over a copy, then
 * replace the caller's object. A failure in either of the first two steps is logged and returns
 * before `common` is touched.
 */
#include "common/files.hpp"
#include "config/file.hpp"
#include "config/yaml_decode.hpp"
#include "log/log.hpp"

namespace shaperstat::config {
namespace {

// Decodes the text into a copy of `common`, so that a failure applies nothing.
Result<Config> DecodeOver(const std::string& text, const Config& common) {
  auto document = ReadFirstDocument(text);
  if (!document) return document.error();
  Config decoded = common;
  // Without a document the copy goes back unchanged, which counts as a successful load.
  if (document.value()) {
    if (auto status = DecodeConfig(*document.value(), decoded); !status) return status.error();
  }
  return decoded;
}

}  // namespace

void loadConfig(const std::string& path, Config& common, FileState& state) {
  auto text = ReadWholeFile(path, kMaxConfigFileBytes);
  if (!text) {
    // The read error alone does not tell a missing file from an unreadable one, so the path is
    // checked again here.
    if (PathExists(path)) state.MarkRejected();
    SLOG_ERROR("Failed to read config file: {}", text.error().message);
    SLOG_INFO("Use default config");
    return;
  }
  auto decoded = DecodeOver(text.value(), common);
  if (!decoded) {
    state.MarkRejected();
    SLOG_ERROR("Failed to parse config file: {}", decoded.error().message);
    SLOG_INFO("Use default config");
    return;
  }
  common = std::move(decoded).value();
  SLOG_INFO("Loaded config file from: {}", path);
  SLOG_INFO("CommonConfig file loaded");
}

}  // namespace shaperstat::config
