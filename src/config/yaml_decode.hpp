#pragma once
// Lenient decoding of configuration documents: keys the file does not hold
// keep their values, keys a record does not know are ignored, a null value
// leaves its field alone, and a value of the wrong type fails the whole
// document. Errors name the line and the key.

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "common/result.hpp"
#include "config/config.hpp"

namespace shaperstat::config {

// The first document of a YAML text, or nothing when the text holds no
// document at all (empty, blanks or comments only). Fails on bad YAML.
Result<std::optional<YAML::Node>> ReadFirstDocument(const std::string& text);

// Decodes into `config` field by field; on error `config` may be partly
// written, so callers decode into a working copy.
Status DecodeConfig(const YAML::Node& document, Config& config);
Status DecodeSettings(const YAML::Node& document, Settings& settings);

}  // namespace shaperstat::config
