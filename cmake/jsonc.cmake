# json-c: the system's (pkg-config; Debian's 0.16 here) by default, or the one
# installed under GW_JSONC_PREFIX (scripts/setup-jsonc012 builds the gateway's
# 0.12.1 into build/jsonc-0.12.1/native and .../mipsel):
#
#   cmake -S . -B build/x -DGW_JSONC_PREFIX=$PWD/build/jsonc-0.12.1/native
#
# Either way every target links PkgConfig::JSONC. Every translation unit gets
# GW_JSONC_EXPECTED_VERSION_NUM, the version of the json-c chosen here: the
# compatibility headers stop the build when the json-c headers a source
# actually includes are of another version.
set(GW_JSONC_PREFIX "" CACHE PATH "Build against the json-c installed under this prefix instead of the system's")

if(GW_JSONC_PREFIX)
  set(gw_jsonc_include "${GW_JSONC_PREFIX}/include")
  set(gw_jsonc_library "${GW_JSONC_PREFIX}/lib/libjson-c.so")
  if(NOT EXISTS "${gw_jsonc_include}/json-c/json_c_version.h" OR NOT EXISTS "${gw_jsonc_library}")
    message(FATAL_ERROR "No json-c under ${GW_JSONC_PREFIX}: run scripts/setup-jsonc012")
  endif()
  file(STRINGS "${gw_jsonc_include}/json-c/json_c_version.h" gw_jsonc_version_line
    REGEX "^#define JSON_C_VERSION \"")
  string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" GW_JSONC_VERSION "${gw_jsonc_version_line}")
  # The prefix's pkg-config file names only <prefix>/include/json-c, so
  # <json-c/json.h> would still find the system's headers: the prefix's
  # include directory goes before every other one, in every directory.
  include_directories(BEFORE "${gw_jsonc_include}")
  add_library(PkgConfig::JSONC INTERFACE IMPORTED)
  set_target_properties(PkgConfig::JSONC PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${gw_jsonc_include};${gw_jsonc_include}/json-c"
    INTERFACE_LINK_LIBRARIES "${gw_jsonc_library}")
else()
  pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
  set(GW_JSONC_VERSION "${JSONC_VERSION}")
  set(gw_jsonc_library "${JSONC_LINK_LIBRARIES}")
endif()

if(NOT GW_JSONC_VERSION MATCHES "^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?$")
  message(FATAL_ERROR "Cannot read the json-c version (${GW_JSONC_VERSION})")
endif()
set(gw_jsonc_micro "${CMAKE_MATCH_4}")
if(gw_jsonc_micro STREQUAL "")
  set(gw_jsonc_micro 0)
endif()
math(EXPR GW_JSONC_VERSION_NUM "(${CMAKE_MATCH_1} << 16) | (${CMAKE_MATCH_2} << 8) | ${gw_jsonc_micro}")
add_compile_definitions(GW_JSONC_EXPECTED_VERSION_NUM=${GW_JSONC_VERSION_NUM})
# The json-c library the programs link (the linkage test reads its soname).
set(GW_JSONC_LIBRARY "${gw_jsonc_library}")
if(GW_JSONC_PREFIX)
  message(STATUS "json-c ${GW_JSONC_VERSION} from ${GW_JSONC_PREFIX}")
else()
  message(STATUS "json-c ${GW_JSONC_VERSION} from the system")
endif()
