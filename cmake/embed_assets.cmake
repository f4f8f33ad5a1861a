# Compiles asset files (style sheets, icons) into the binary.
#
# Included from a CMakeLists.txt, this file defines
#
#   shaperstat_embed_asset(<out_var> ASSET <file> FUNCTION <qualified::Name>)
#
# which adds a build step that turns <file> into a generated C++ source
# defining `std::string_view qualified::Name()` over the file's bytes, and
# appends that source's path to <out_var>. The source is regenerated whenever
# the asset changes.
#
# Run as a script (cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=... -P this-file),
# it performs that conversion.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  foreach(required INPUT OUTPUT FUNCTION)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "embed_assets: ${required} is not set")
    endif()
  endforeach()
  if(NOT FUNCTION MATCHES "^(.+)::([A-Za-z_][A-Za-z0-9_]*)$")
    message(FATAL_ERROR "embed_assets: FUNCTION must be namespace::Name, got '${FUNCTION}'")
  endif()
  set(namespace "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")

  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "embed_assets: ${INPUT} is empty")
  endif()
  math(EXPR size "${hex_length} / 2")
  # Sixteen bytes per line: "0xab," each.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_of_bytes)
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")
  string(REGEX REPLACE "[ \n]+$" "" bytes "${bytes}")
  get_filename_component(asset_name "${INPUT}" NAME)

  file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT
"// Generated from @asset_name@ by embed_assets.cmake; do not edit.
#include <string_view>

namespace @namespace@ {

std::string_view @name@();

namespace {
constexpr unsigned char kBytes[@size@] = {
    @bytes@
};
}  // namespace

std::string_view @name@() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }

}  // namespace @namespace@
")
  return()
endif()

include_guard(GLOBAL)

function(shaperstat_embed_asset out_var)
  cmake_parse_arguments(ARG "" "ASSET;FUNCTION" "" ${ARGN})
  if(NOT ARG_ASSET OR NOT ARG_FUNCTION)
    message(FATAL_ERROR "shaperstat_embed_asset: ASSET and FUNCTION are required")
  endif()
  # This very file, run as a script, does the conversion.
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  get_filename_component(asset "${ARG_ASSET}" ABSOLUTE)
  get_filename_component(asset_name "${asset}" NAME)
  string(MAKE_C_IDENTIFIER "${asset_name}" stem)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_assets/${stem}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${asset}" "-DOUTPUT=${output}"
            "-DFUNCTION=${ARG_FUNCTION}" -P "${script}"
    DEPENDS "${asset}" "${script}"
    COMMENT "Embedding ${asset_name}"
    VERBATIM)
  set(${out_var} ${${out_var}} "${output}" PARENT_SCOPE)
endfunction()
