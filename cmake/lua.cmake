# Lua 5.1: found by pkg-config (GW_LUA_PKG_CONFIG: Debian's lua5.1, or
# OpenWrt's lua in an SDK), or OpenWrt's as its SDK stages it, under
# GW_LUA_PREFIX (scripts/setup-openwrt-lua builds the
# gateway's patched Lua 5.1.5 into build/openwrt-lua/<target>/usr):
#
#   cmake -S . -B build/x -DGW_LUA_PREFIX=$PWD/build/openwrt-lua/native/usr
#
# OpenWrt names the package lua (lua.pc, liblua.so.5.1.5); its lua.pc keeps
# Lua's own prefix /usr/local, which the SDK's pkg-config replaces by the
# staging prefix, as done here. Either way every target links
# PkgConfig::LUA51. GW_LUA_RUNTIME_DIR is where programs of this build find
# the prefix's shared library and its Lua C modules (empty for Debian's).
set(GW_LUA_PREFIX "" CACHE PATH "Build against OpenWrt's Lua staged under this prefix instead of Debian's")
set(GW_LUA_RUNTIME_DIR "")

if(GW_LUA_PREFIX)
  if(NOT EXISTS "${GW_LUA_PREFIX}/lib/pkgconfig/lua.pc" OR NOT EXISTS "${GW_LUA_PREFIX}/lib/liblua.so.5.1.5")
    message(FATAL_ERROR "No OpenWrt Lua under ${GW_LUA_PREFIX}: run scripts/setup-openwrt-lua")
  endif()
  # Only the prefix's .pc files, for this one look-up; the environment is
  # put back as it was (a cross build's toolchain file sets it).
  foreach(var PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR)
    set(gw_had_${var} OFF)
    if(DEFINED ENV{${var}})
      set(gw_had_${var} ON)
      set(gw_saved_${var} "$ENV{${var}}")
    endif()
  endforeach()
  set(ENV{PKG_CONFIG_LIBDIR} "${GW_LUA_PREFIX}/lib/pkgconfig")
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  set(PKG_CONFIG_ARGN "--define-variable=prefix=${GW_LUA_PREFIX}")
  # A cross build finds libraries only inside its find roots.
  if(CMAKE_CROSSCOMPILING)
    list(APPEND CMAKE_FIND_ROOT_PATH "${GW_LUA_PREFIX}")
  endif()
  pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua)
  unset(PKG_CONFIG_ARGN)
  foreach(var PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR)
    if(gw_had_${var})
      set(ENV{${var}} "${gw_saved_${var}}")
    else()
      unset(ENV{${var}})
    endif()
  endforeach()
  if(NOT LUA51_VERSION STREQUAL "5.1.5" OR NOT LUA51_INCLUDE_DIRS STREQUAL "${GW_LUA_PREFIX}/include")
    message(FATAL_ERROR "lua.pc under ${GW_LUA_PREFIX} gives Lua ${LUA51_VERSION} in ${LUA51_INCLUDE_DIRS}")
  endif()
  if(NOT EXISTS "${GW_LUA_PREFIX}/include/lnum_config.h")
    message(FATAL_ERROR "The Lua under ${GW_LUA_PREFIX} is not OpenWrt's (no lnum_config.h)")
  endif()
  # bit and cjson are OpenWrt's Lua C modules: there are no shared
  # libraries of them to link.
  if(GW_LUA_MODULES STREQUAL "linked")
    message(FATAL_ERROR "OpenWrt's Lua loads bit and cjson by require: GW_LUA_MODULES must be require")
  endif()
  set(GW_LUA_RUNTIME_DIR "${GW_LUA_PREFIX}/lib")
  message(STATUS "Lua ${LUA51_VERSION} (OpenWrt's) from ${GW_LUA_PREFIX}")
else()
  # Lua 5.1's pkg-config module is lua5.1 on Debian and lua in OpenWrt's
  # staging directory (OpenWrt's lua.pc); the first one of the list that is
  # found is used, and the OpenWrt feed names it.
  set(GW_LUA_PKG_CONFIG "lua5.1;lua" CACHE STRING "pkg-config modules that may provide Lua 5.1, the first found is used")
  pkg_search_module(LUA51 REQUIRED IMPORTED_TARGET ${GW_LUA_PKG_CONFIG})
endif()
