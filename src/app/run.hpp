#pragma once
// The run sequence: set up, serve, wait for the exit event, stop.

#include <string>

#include "common/result.hpp"

namespace shaperstat::app {

// Returns the error the service ended with (set-up or serving), or nothing.
Status Run(const std::string& name, std::string version, int argc, char** argv);

}  // namespace shaperstat::app
