#!/bin/sh
# Checks what the built programs and libraries need from the dynamic linker:
#   jsonc JSONC_LIBRARY JSONC_VERSION NATIVE FILE...
#       every FILE needs the soname of JSONC_LIBRARY and no other json-c; for
#       json-c 0.12 that soname is libjson-c.so.2 (the gateway's). NATIVE=1:
#       ldd also resolves it to JSONC_LIBRARY's directory.
#   lua MODE LIBRARY
#       MODE require: LIBRARY needs no liblua5.1-cjson or liblua5.1-bitop
#       (names OpenWrt does not have); MODE linked: it needs both.
#   liblua SONAME PROGRAM [RUNNER...] -- FILE...
#       every FILE needs the Lua library SONAME (OpenWrt's liblua.so.5.1.5 or
#       Debian's liblua5.1.so.0) and no other; none asks for a symbol version
#       of OpenWrt's, which has none; and PROGRAM --version, started as a test
#       starts it (RUNNER: the emulator's words), prints no "no version
#       information available" (what a binary built against Debian's Lua and
#       renamed to OpenWrt's prints at every start).
set -eu
READELF=${READELF:-readelf}

needed() { "$READELF" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'; }
fail() { echo "FAIL: $*"; status=1; }
status=0

case "$1" in
jsonc)
  lib=$2 version=$3 native=$4
  shift 4
  soname=$("$READELF" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
  [ -n "$soname" ] || { echo "FAIL: no soname in $lib"; exit 1; }
  case "$version" in
  0.12|0.12.*) [ "$soname" = libjson-c.so.2 ] || fail "json-c $version has soname $soname, not libjson-c.so.2" ;;
  esac
  libdir=$(cd "$(dirname "$lib")" && pwd -P)
  for f in "$@"; do
    jsonc=$(needed "$f" | grep '^libjson-c\.so' || true)
    if [ "$jsonc" != "$soname" ]; then
      fail "$f needs [$jsonc], expected [$soname]"
      continue
    fi
    echo "$f: NEEDED $jsonc"
    if [ "$native" = 1 ]; then
      resolved=$(ldd "$f" | sed -n "s/^[[:space:]]*$soname => \([^ ]*\).*/\1/p")
      dir=$(cd "$(dirname "$resolved")" 2>/dev/null && pwd -P || echo "?")
      [ "$dir" = "$libdir" ] || fail "$f loads $soname from $resolved, not from $libdir"
      echo "$f: ldd $soname => $resolved"
    fi
  done
  ;;
lua)
  mode=$2 lib=$3
  list=$(needed "$lib")
  echo "$lib: NEEDED" $list
  for name in liblua5.1-cjson liblua5.1-bitop; do
    if echo "$list" | grep -q "^$name\.so"; then
      [ "$mode" = linked ] || fail "$lib needs $name in $mode mode"
    else
      [ "$mode" = require ] || fail "$lib does not need $name in $mode mode"
    fi
  done
  ;;
liblua)
  soname=$2 program=$3
  shift 3
  runner=""
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    runner="$runner $1"
    shift
  done
  [ $# -gt 0 ] && shift
  for f in "$@"; do
    lua=$(needed "$f" | grep -E '^liblua(5\.1)?\.so' || true)
    if [ "$lua" != "$soname" ]; then
      fail "$f needs [$lua], expected [$soname]"
      continue
    fi
    echo "$f: NEEDED $lua"
    if [ "$soname" = liblua.so.5.1.5 ] && "$READELF" -V "$f" | grep -q "File: $soname"; then
      fail "$f asks for symbol versions of $soname, which OpenWrt's has none of"
    fi
  done
  # shellcheck disable=SC2086  # the runner's words are separate by design
  if ! out=$($runner "$program" --version 2>&1); then
    fail "$program --version failed: $out"
  elif echo "$out" | grep -q 'no version information available'; then
    fail "$program warns at start: $out"
  else
    echo "$program --version: $(echo "$out" | head -n 1)"
  fi
  ;;
*)
  echo "usage: $0 jsonc|lua|liblua ..." >&2
  exit 2
  ;;
esac
exit $status
