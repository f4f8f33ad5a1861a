#include "config/file.hpp"
#include "config/file_io.hpp"
#include "config/yaml_decode.hpp"
#include "log/log.hpp"

namespace shaperstat::config {

Status Unpack(const std::string& path, Settings& settings) {
  if (!StatFile(path)) {
    SLOG_ERROR("{} file not found", path);
    SLOG_DEBUG("Use default config");
    return Ok();
  }
  auto file = OpenForReading(path);
  if (!file) {
    SLOG_ERROR("Failed to open config file: {}", file.error().message);
    return file.error();
  }
  auto text = ReadToEnd(file.value(), path);
  if (!text) return text.error();
  auto document = ReadFirstDocument(text.value());
  if (!document) return document.error();
  if (!document.value()) return Error{"EOF"};
  Settings decoded = settings;
  if (auto status = DecodeSettings(*document.value(), decoded); !status) return status;
  settings = std::move(decoded);
  return Ok();
}

}  // namespace shaperstat::config
