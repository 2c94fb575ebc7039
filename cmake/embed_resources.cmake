# cmake -P embed_resources.cmake OUTPUT NAMESPACE HEADER {NAME EOL FILE}...
# Writes a C++ source that holds each FILE's bytes and defines
# `std::string_view NAME()` for it in NAMESPACE. EOL is "lf" or "crlf": the
# line ends of the held text, whatever the checkout has; "raw" keeps the bytes.
# Run at build time so the program never reads the files at run time.
if(CMAKE_ARGC LESS 7)
  message(FATAL_ERROR "usage: cmake -P embed_resources.cmake OUTPUT NAMESPACE HEADER {NAME EOL FILE}...")
endif()
set(output "${CMAKE_ARGV3}")
set(namespace "${CMAKE_ARGV4}")
set(header "${CMAKE_ARGV5}")

set(arrays "")
set(functions "")
math(EXPR last "${CMAKE_ARGC} - 1")
set(i 6)
while(i LESS last)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  set(name "${CMAKE_ARGV${i}}")
  set(eol "${CMAKE_ARGV${j}}")
  set(file "${CMAKE_ARGV${k}}")
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(eol STREQUAL "lf" OR eol STREQUAL "crlf")
    string(REPLACE "0x0d,0x0a," "0x0a," bytes "${bytes}")
    if(eol STREQUAL "crlf")
      string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
    endif()
  elseif(NOT eol STREQUAL "raw")
    message(FATAL_ERROR "embed_resources: unknown line-end mode '${eol}' for ${file}")
  endif()
  # Break the array into lines of 24 bytes for readable diagnostics (CMake's
  # regular expressions have no counted repeats).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 24 row)
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
  get_filename_component(base "${file}" NAME)
  string(APPEND arrays "// ${base}\nconst unsigned char k_${name}[] = {\n${bytes}\n};\n\n")
  string(APPEND functions
    "std::string_view ${name}() { return {reinterpret_cast<const char*>(k_${name}), sizeof k_${name}}; }\n")
  math(EXPR i "${i} + 3")
endwhile()

string(CONCAT text "// Generated at build time by cmake/embed_resources.cmake; do not edit.\n"
  "#include \"${header}\"\n\n"
  "namespace ${namespace} {\n"
  "namespace {\n\n"
  "${arrays}"
  "}  // namespace\n\n"
  "${functions}\n"
  "}  // namespace ${namespace}\n")
# Rewrite only on change, so an unrelated edit does not rebuild the library.
if(EXISTS "${output}")
  file(READ "${output}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${output}" "${text}")
