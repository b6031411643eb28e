# Cross build for the gateway: 32-bit MIPS little-endian, glibc.
#
#   bash scripts/setup-cross
#   cmake -S . -B build/mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
#
# The compiler, libc and libstdc++ come from Debian's g++-mipsel-linux-gnu
# (runtime under /usr/mipsel-linux-gnu); the project's libraries come from the
# sysroot that scripts/setup-cross unpacks from Debian's mipsel packages. The
# sysroot holds no libc, so it is a find root rather than the compiler's
# --sysroot. Test binaries run under qemu-mipsel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(GW_CROSS_TRIPLET mipsel-linux-gnu)
set(GW_CROSS_RUNTIME /usr/${GW_CROSS_TRIPLET})
if(NOT GW_SYSROOT)
  get_filename_component(GW_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-mipsel" ABSOLUTE)
endif()
set(GW_SYSROOT "${GW_SYSROOT}" CACHE PATH "Target libraries unpacked by scripts/setup-cross")
if(NOT EXISTS "${GW_SYSROOT}/usr/lib/${GW_CROSS_TRIPLET}")
  message(FATAL_ERROR "No target sysroot at ${GW_SYSROOT}: run scripts/setup-cross")
endif()
set(GW_SYSROOT_LIBDIR "${GW_SYSROOT}/usr/lib/${GW_CROSS_TRIPLET}")

set(CMAKE_C_COMPILER ${GW_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GW_CROSS_TRIPLET}-g++)

# try_compile runs see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GW_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${GW_SYSROOT}" "${GW_CROSS_RUNTIME}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's Lua headers include a multiarch header from the triplet directory,
# which the host compiler searches by default and the cross compiler does not.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${GW_SYSROOT}/usr/include/${GW_CROSS_TRIPLET}")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${GW_SYSROOT}/usr/include/${GW_CROSS_TRIPLET}")
# Libraries pulled in by other libraries (libssl by libmosquitto) are looked up
# in the sysroot at link time.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${GW_SYSROOT_LIBDIR}")
endforeach()

# pkg-config reads only the sysroot's .pc files and prefixes their /usr paths.
set(ENV{PKG_CONFIG_LIBDIR} "${GW_SYSROOT_LIBDIR}/pkgconfig:${GW_SYSROOT}/usr/lib/pkgconfig:${GW_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${GW_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# Target programs (test discovery included) run under qemu-user: -L finds the
# target's ld.so.1 and libc in the cross runtime, the guest's LD_LIBRARY_PATH
# the sysroot's libraries, and its LUA_CPATH the Lua C modules (bit.so,
# cjson.so): OpenWrt's under GW_LUA_PREFIX (cmake/lua.cmake) when the build
# uses OpenWrt's Lua, else the sysroot's Debian ones (the gateway's Lua finds
# its own in /usr/lib/lua by its default path). Programs that a test starts
# with exec (the host's mosquitto) run natively.
set(gw_guest_libs "${GW_SYSROOT_LIBDIR}:${GW_CROSS_RUNTIME}/lib")
set(gw_guest_cpath "${GW_SYSROOT_LIBDIR}/lua/5.1/?.so")
if(GW_LUA_PREFIX)
  set(gw_guest_libs "${GW_LUA_PREFIX}/lib:${gw_guest_libs}")
  set(gw_guest_cpath "${GW_LUA_PREFIX}/lib/lua/?.so")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GW_LUA_PREFIX)
find_program(GW_QEMU_MIPSEL qemu-mipsel)
if(GW_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    "${GW_QEMU_MIPSEL};-L;${GW_CROSS_RUNTIME};-E;LD_LIBRARY_PATH=${gw_guest_libs}"
    "-E;LUA_CPATH=${gw_guest_cpath}")
endif()
