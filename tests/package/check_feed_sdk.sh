#!/usr/bin/env bash
# Checks the feed in openwrt/ with OpenWrt 19.07's own build system, as its
# SDK would read and configure it:
#  - `make DUMP=1` reads each Makefile through 19.07's include/package.mk
#    without a message, and scripts/package-metadata.pl turns the feed, with
#    19.07's own Makefiles beside it, into the SDK's package index without a
#    warning about ours (dependencies and build dependencies that exist) and
#    with a license for each package;
#  - the package's CMake configure runs as include/cmake.mk runs it (its
#    Build/Configure/Default, the Makefile's CMAKE_OPTIONS), for mipsel,
#    against a staging directory laid out as the SDK's: json-c 0.12.1's
#    headers and libjson-c.so.2, OpenWrt's Lua 5.1.5 as its package stages
#    it (lua.pc, liblua.so.5.1.5), libmosquitto, sqlite3 and OpenSSL, found only through
#    pkg-config files under the staging directory;
#  - with CONFIG_AUTOREBUILD, 19.07's package.mk takes a change to any of the
#    project's sources (not only the package directory) as a reason to build
#    the package again.
#
#   check_feed_sdk.sh REPO
set -euo pipefail
repo=$(cd "${1:?usage: check_feed_sdk.sh REPO}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bash "$repo/scripts/setup-openwrt-tools"
bash "$repo/scripts/setup-cross" >/dev/null
bash "$repo/scripts/setup-jsonc012" mipsel
# shellcheck source=openwrt_root.sh
. "$here/openwrt_root.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "check_feed_sdk: $*"
  failures=$((failures + 1))
}
touch "$openwrt_src/.config"
mkdir -p "$openwrt_src/tmp"
packages=(object-map cloud-bridge gw-platform-standins)

# ---- metadata ------------------------------------------------------------------

# The package index the SDK scans: each Makefile's DUMP under its path.
info="$tmp/packageinfo"
for mk in "$openwrt_src"/package/*/*/Makefile; do
  echo "Source-Makefile: ${mk#"$openwrt_src"/}"
  (cd "$(dirname "$mk")" && make -s TOPDIR="$openwrt_src" DUMP=1 2>/dev/null) || true
done >"$info"
for mk in "$openwrt_feed_src"/*/*/Makefile; do
  echo "Source-Makefile: feeds/packages/${mk#"$openwrt_feed_src"/}"
  (cd "$(dirname "$mk")" && make -s TOPDIR="$openwrt_src" DUMP=1 2>/dev/null) || true
done >>"$info"
for p in "${packages[@]}"; do
  echo "Source-Makefile: feeds/gateway/$p/Makefile" >>"$info"
  if ! (cd "$repo/openwrt/$p" && make -s TOPDIR="$openwrt_src" DUMP=1) >>"$info" 2>"$tmp/dump.err"; then
    fail "$p: make DUMP=1 failed: $(cat "$tmp/dump.err")"
  fi
  [ ! -s "$tmp/dump.err" ] || fail "$p: make DUMP=1 says: $(cat "$tmp/dump.err")"
done
(cd "$openwrt_src" && perl scripts/package-metadata.pl mk "$info") >/dev/null 2>"$tmp/mk.err" ||
  fail "package-metadata.pl mk failed: $(cat "$tmp/mk.err")"
if grep 'feeds/gateway/' "$tmp/mk.err"; then
  fail "package-metadata.pl warns about the feed (above)"
fi
(cd "$openwrt_src" && perl scripts/package-metadata.pl licensefull "$info") >"$tmp/licenses"
for p in "${packages[@]}"; do
  grep -q "^$p: [^ ]" "$tmp/licenses" && ! grep -q "^$p: Missing license" "$tmp/licenses" ||
    fail "$p has no license in the package index: $(grep "^$p:" "$tmp/licenses")"
done
[ "$failures" -ne 0 ] || echo "check_feed_sdk: 19.07's package.mk and package-metadata.pl read the feed without a warning"

# ---- a staging directory as the SDK's ------------------------------------------

stage="$tmp/staging_dir/target-mipsel_24kc_glibc"
mkdir -p "$stage/usr/include" "$stage/usr/lib/pkgconfig"
sysroot="$repo/build/sysroot-mipsel"
sysroot_lib="$sysroot/usr/lib/mipsel-linux-gnu"

# json-c 0.12.1 (libjson-c.so.2).
jsonc="$repo/build/jsonc-0.12.1/mipsel"
cp -r "$jsonc/include/json-c" "$stage/usr/include/"
cp -a "$jsonc"/lib/libjson-c.so* "$stage/usr/lib/"
sed "s|^prefix=.*|prefix=/usr|" "$jsonc/lib/pkgconfig/json-c.pc" >"$stage/usr/lib/pkgconfig/json-c.pc"

# Lua 5.1.5 as OpenWrt's lua package stages it (scripts/setup-openwrt-lua:
# OpenWrt's patches, headers with lnum_config.h, liblua.so.5.1.5 and
# liblua.so, the release's own lua.pc).
bash "$repo/scripts/setup-openwrt-lua" mipsel
lua_stage="$repo/build/openwrt-lua/mipsel/usr"
cp "$lua_stage"/include/{lua.h,luaconf.h,lualib.h,lauxlib.h,lnum_config.h} "$stage/usr/include/"
cp -a "$lua_stage"/lib/liblua.so* "$stage/usr/lib/"
cp "$lua_stage/lib/pkgconfig/lua.pc" "$stage/usr/lib/pkgconfig/lua.pc"

# libmosquitto, sqlite3, OpenSSL: this machine's mipsel packages, in the
# staging directory's layout.
cp "$sysroot/usr/include/"{mosquitto.h,mqtt_protocol.h,sqlite3.h,sqlite3ext.h} "$stage/usr/include/" 2>/dev/null || true
cp -r "$sysroot/usr/include/openssl" "$stage/usr/include/"
cp -r "$sysroot/usr/include/mipsel-linux-gnu/openssl/." "$stage/usr/include/openssl/" 2>/dev/null || true
for l in libmosquitto libsqlite3 libssl libcrypto; do cp -a "$sysroot_lib/$l".so* "$stage/usr/lib/"; done
for pc in libmosquitto sqlite3 openssl libssl libcrypto; do
  sed -e 's|/lib/mipsel-linux-gnu|/lib|g' -e 's|/include/mipsel-linux-gnu|/include|g' \
    "$sysroot_lib/pkgconfig/$pc.pc" >"$stage/usr/lib/pkgconfig/$pc.pc"
done

# The SDK's host tools: pkg-config sees only the staging directory, with its
# prefix there; the toolchain's programs under the toolchain directory.
host_bin="$tmp/staging_dir/host/bin"
toolchain="$tmp/staging_dir/toolchain-mipsel_24kc_gcc_glibc"
mkdir -p "$host_bin" "$toolchain/bin"
cat >"$host_bin/pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_PATH="$stage/usr/lib/pkgconfig" PKG_CONFIG_LIBDIR="$stage/usr/lib/pkgconfig" \\
  exec $(command -v pkg-config) --define-variable=prefix="$stage/usr" --define-variable=exec_prefix="$stage/usr" "\$@"
EOF
chmod 0755 "$host_bin/pkg-config"
for t in gcc g++ ar nm ranlib; do ln -s "$(command -v "mipsel-linux-gnu-$t")" "$toolchain/bin/mipsel-openwrt-linux-gnu-$t"; done
# The cross compiler's own C library stands in for the toolchain's
# (libc, libm, libstdc++ under the toolchain directory, as in the SDK).
ln -s /usr/mipsel-linux-gnu/lib "$toolchain/lib"
ln -s /usr/mipsel-linux-gnu/include "$toolchain/include"
cat >"$tmp/configure.mk" <<'EOF'
# Runs the configure step of cmake.mk for the package whose Makefile is read
# before this one.
gw-configure:
	$(Build/Configure/Default)
EOF

# ---- configure ---------------------------------------------------------------------

# 19.07's mipsel_24kc target flags, less the ones only OpenWrt's gcc knows
# (-fhonour-copts) and soft float (this machine's mipsel C library is
# hard-float).
target_cflags="-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves"
build_dir="$tmp/build_dir/target-mipsel_24kc_glibc/cloud-bridge-0.3.0"
mkdir -p "$build_dir"
cp -r "$repo"/{CMakeLists.txt,cmake,platform,object_map,cloud_bridge,host,tools} "$build_dir/"
if (cd "$repo/openwrt/cloud-bridge" && PATH="$host_bin:$PATH" make -s TOPDIR="$openwrt_src" DUMP=1 \
    -f Makefile -f "$tmp/configure.mk" gw-configure \
    PKG_BUILD_DIR="$build_dir" ARCH=mipsel TOOLCHAIN_DIR="$toolchain" STAGING_DIR="$stage" \
    TARGET_CC=mipsel-openwrt-linux-gnu-gcc TARGET_CXX=mipsel-openwrt-linux-gnu-g++ \
    TARGET_AR=mipsel-openwrt-linux-gnu-ar TARGET_NM=mipsel-openwrt-linux-gnu-nm \
    TARGET_RANLIB=mipsel-openwrt-linux-gnu-ranlib \
    TARGET_CFLAGS="$target_cflags" TARGET_CXXFLAGS="$target_cflags" TARGET_LDFLAGS="-L$stage/usr/lib" \
    >"$tmp/configure.log" 2>&1); then
  cache="$build_dir/CMakeCache.txt"
  lua_module=$(sed -n 's/^LUA51_MODULE_NAME:INTERNAL=//p' "$cache")
  lua_lib=$(sed -n "s/^pkgcfg_lib_LUA51_lua:FILEPATH=//p" "$cache")
  jsonc_version=$(sed -n 's/^JSONC_VERSION:INTERNAL=//p' "$cache")
  [ "$lua_module" = lua ] || fail "configure took Lua from pkg-config module '$lua_module', not OpenWrt's lua"
  [ "$lua_lib" = "$stage/usr/lib/liblua.so" ] || fail "configure links Lua from '$lua_lib', not the staging directory's"
  [ "$jsonc_version" = 0.12.1 ] || fail "configure found json-c '$jsonc_version', not the staging directory's 0.12.1"
  grep -q '^CMAKE_SKIP_RPATH:BOOL=TRUE' "$cache" || fail "the configure did not run with cmake.mk's options"
  echo "check_feed_sdk: cmake.mk's configure of cloud-bridge finds Lua as '$lua_module' ($lua_lib) and json-c $jsonc_version in the staging directory"
else
  fail "cmake.mk's configure of cloud-bridge failed:"
  tail -n 30 "$tmp/configure.log"
fi

# ---- a source change rebuilds the package ----------------------------------

# 19.07's package.mk with CONFIG_AUTOREBUILD (the SDK's default): before
# anything else, the prepared stamp's _check rule compares the package
# directory and PKG_FILE_DEPENDS with the stamp (include/depends.mk), and a
# newer file there makes the package build again. The probe runs that rule in
# a copy of the tree, where the package is taken as prepared 10 s ago.
src="$tmp/src"
mkdir -p "$src" "$tmp/host/bin"
cp -r "$repo"/{CMakeLists.txt,cmake,platform,object_map,cloud_bridge,host,tools,openwrt} "$src/"
gcc -O2 -o "$tmp/host/bin/mkhash" "$openwrt_src/scripts/mkhash.c"
printf 'gw-stamp:\n\t@echo $(STAMP_PREPARED)\n' >"$tmp/stamp.mk"
# rebuilds_after FILE: "rebuild" or "up-to-date" once FILE (relative to the
# copy; "-" for none) changed after the package was prepared.
rebuilds_after() {
  local m stamp
  m=(make -s -C "$src/openwrt/cloud-bridge" TOPDIR="$openwrt_src" STAGING_DIR_HOST="$tmp/host"
    CONFIG_AUTOREBUILD=y BUILD_DIR="$tmp/rebuild" -f Makefile -f "$tmp/stamp.mk")
  stamp=$(PATH="$tmp/host/bin:$PATH" "${m[@]}" gw-stamp)
  mkdir -p "$(dirname "$stamp")"
  find "$src" -exec touch -h -d '-1 hour' {} +
  touch -d '-10 sec' "$stamp"
  rm -f "${stamp}_check"
  [ "$1" = - ] || touch "$src/$1"
  PATH="$tmp/host/bin:$PATH" "${m[@]}" "${stamp}_check"
  if [ "${stamp}_check" -nt "$stamp" ]; then echo rebuild; else echo up-to-date; fi
}
rebuilds_after - >/dev/null # the first probe records the file list
# changed file -> expected
while read -r file want; do
  got=$(rebuilds_after "$file")
  [ "$got" = "$want" ] || fail "after a change to $file, 19.07's package.mk says $got, expected $want"
done <<'CASES'
- up-to-date
cloud_bridge/main.cpp rebuild
platform/utils/uci_reader.cpp rebuild
CMakeLists.txt rebuild
openwrt/cloud-bridge/files/cloud_bridge.init rebuild
CASES
[ "$failures" -ne 0 ] || echo "check_feed_sdk: 19.07's package.mk rebuilds cloud-bridge after a change to its sources"

if [ "$failures" -ne 0 ]; then
  echo "check_feed_sdk: $failures failures"
  exit 1
fi
echo "check_feed_sdk: the feed passes 19.07's metadata scripts, cmake.mk's configure and its rebuild check"
