#pragma once
// Errors of system calls on files, and the reading of a whole file.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace shaperstat {

// "<operation> <path>: <reason>", the reason in the system's words starting
// in lower case ("open /etc/x.yaml: no such file or directory").
Error SystemError(std::string_view operation, std::string_view path, int error_number);

// Whether the file system knows the path (any kind of entry).
bool PathExists(const std::string& path);

// Reads the whole file at `path`, refusing more than `max_bytes`. It is opened
// without blocking (a FIFO cannot hold the caller) and read only when it is a
// regular file.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes);

}  // namespace shaperstat
