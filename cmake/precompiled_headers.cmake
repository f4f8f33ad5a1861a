# Precompiled headers: the library headers nearly every translation unit
# includes are parsed once per build, not once per source file.
#
# A precompiled header is only used with the flags and definitions it was made
# with; g++ says so with -Winvalid-pch, made an error here so that a target
# which silently stopped using it fails the build instead of slowing it.

# The standard library's containers, Boost.Outcome's result types, fmt and
# spdlog: the headers of the libraries under src/.
set(SHAPERSTAT_PRECOMPILED_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <boost/container/small_vector.hpp> <boost/outcome.hpp> <fmt/format.h> <spdlog/spdlog.h>)

# shaperstat_precompiled(NAME HEADERS header... LIBS library...): a target
# that makes the precompiled header NAME of HEADERS, compiled with the usage
# requirements of LIBS, for other targets to reuse.
function(shaperstat_precompiled name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp CONTENT "")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# shaperstat_use_precompiled(NAME target...): TARGETs compile with NAME.
function(shaperstat_use_precompiled name)
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM ${name})
    target_compile_options(${target} PRIVATE -Werror=invalid-pch)
  endforeach()
endfunction()
