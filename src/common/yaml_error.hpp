#pragma once
// The text of a YAML parser error. yaml-cpp stops at a document nested past
// its depth limit and reports it as "bad file", which names neither the cause
// nor where the limit lies.

#include <string>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/exceptions.h>

namespace shaperstat {

inline std::string YamlErrorText(const YAML::Exception& error) {
  if (const auto* deep = dynamic_cast<const YAML::DeepRecursion*>(&error)) {
    return fmt::format("nested too deeply: {} levels reached, more than the parser takes",
                       deep->depth());
  }
  return error.msg;
}

}  // namespace shaperstat
