#include "common/files.hpp"
#include "config/file.hpp"
#include "config/yaml_decode.hpp"
#include "log/log.hpp"

namespace shaperstat::config {
namespace {

// Decodes the file's first document into a copy, so that a failure applies
// nothing. False: the file holds no document.
Result<bool> DecodeOver(const std::string& path, Settings& settings) {
  auto text = ReadWholeFile(path, kMaxConfigFileBytes);
  if (!text) {
    SLOG_ERROR("Failed to open config file: {}", text.error().message);
    return text.error();
  }
  auto document = ReadFirstDocument(text.value());
  if (!document) return document.error();
  if (!document.value()) return false;
  Settings decoded = settings;
  if (auto status = DecodeSettings(*document.value(), decoded); !status) return status.error();
  settings = std::move(decoded);
  return true;
}

}  // namespace

Status Unpack(const std::string& path, Settings& settings, FileState& state) {
  if (!PathExists(path)) {
    SLOG_ERROR("{} file not found", path);
    SLOG_DEBUG("Use default config");
    return Ok();
  }
  auto decoded = DecodeOver(path, settings);
  if (!decoded) {
    state.MarkRejected();
    return decoded.error();
  }
  if (!decoded.value()) return Error{"EOF"};
  return Ok();
}

}  // namespace shaperstat::config
