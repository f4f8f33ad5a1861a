#pragma once
// Reading the configuration file: the common configuration (logging,
// listening address and port, metrics path) and the exporter settings.

#include <string>

#include <cstddef>

#include "common/result.hpp"
#include "config/config.hpp"
#include "config/file_state.hpp"

namespace shaperstat::config {

// The configuration is read only from a regular file of at most this size.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Fills `common` from the YAML file at `path`. Never fails: when the file
// cannot be read or decoded, the problem is logged and `common` is left
// untouched (and `state` marked rejected unless the file is missing);
// otherwise every key the file holds is applied.
void loadConfig(const std::string& path, Config& common, FileState& state);

// Fills `settings` from the first YAML document of the file at `path`. A
// path that does not exist is logged and leaves `settings` as it is; an
// unopenable file, bad YAML, a wrongly typed value or a file without any
// document ("EOF") is an error, and then nothing of the file is applied.
// Every error but "EOF" (an empty file leaves nothing unapplied) marks
// `state` rejected.
Status Unpack(const std::string& path, Settings& settings, FileState& state);

}  // namespace shaperstat::config
