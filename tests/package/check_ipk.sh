#!/usr/bin/env bash
# Checks the gateway's ipk files as opkg and the gateway would see them:
#  - each ipk unpacks with tar into ./debian-binary, ./control.tar.gz and
#    ./data.tar.gz, and its control data agrees with the feed's Makefile;
#  - the file list, owners and modes are the expected ones;
#  - every ELF is 32-bit MIPS little-endian and stripped, and every library
#    it needs is provided by the packages it depends on (openwrt_libs.txt) or
#    by the package itself;
#  - the installed tree runs: the three packages unpacked into one root, with
#    only the libraries of their dependencies beside them (this build's
#    sysroot, standing in for OpenWrt's packages), start cloud_bridge and
#    object_map_host under qemu-mipsel with the command lines their init
#    scripts give procd, against loopback brokers: with the packaged
#    /etc/config/plc the bridge idles and reports the cloud link not
#    configured; with the options set a raw message reaches the cloud broker
#    and the host's object data comes back on the bus; the bridge survives a
#    reload (SIGHUP) and both stop with status 0 on SIGTERM.
#
#   check_ipk.sh             runs scripts/package, then checks ${GW_BUILD_ROOT:-build}/packages
#   check_ipk.sh DIR         checks the ipks in DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cd "$repo"
broot=${GW_BUILD_ROOT:-build}
mkdir -p "$broot"
broot=$(cd "$broot" && pwd)
bash scripts/setup-openwrt-tools
# shellcheck source=openwrt_root.sh
. "$here/openwrt_root.sh"
if [ $# -eq 0 ]; then
  bash scripts/package --out "$broot/packages"
  dir="$broot/packages"
else
  dir=$(cd "$1" && pwd)
fi

arch=${GW_OPKG_ARCH:-mipsel_24kc}
sysroot="$repo/build/sysroot-mipsel"
sysroot_lib="$sysroot/usr/lib/mipsel-linux-gnu"
runtime_lib=/usr/mipsel-linux-gnu/lib
jsonc012_lib="$repo/build/jsonc-0.12.1/mipsel/lib"
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "check_ipk: $*"
  failures=$((failures + 1))
}

version=$(sed -n 's/^project([[:alnum:]_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mk_var() { sed -n "s/^[[:space:]]*$2:=[[:space:]]*//p" "$1" | head -n 1; }
mk_block() { awk -v name="$2" '$0 == "define " name { on = 1; next } on && /^endef/ { exit } on' "$1"; }

# sonames_of PACKAGE: what an OpenWrt package provides, from openwrt_libs.txt.
sonames_of() {
  awk -v p="$1" '$1 == p { for (i = 2; i <= NF; i++) if ($i != "-") print $i; found = 1 }
                 END { exit !found }' "$here/openwrt_libs.txt"
}

# ---- per package: archive, control, files, ELF checks -----------------------

# Expected data files: "PATH MODE" (directories end in /).
expect_object_map="./app/ 0755
./app/config/ 0755
./etc/ 0755
./etc/config/ 0755
./etc/config/object_map 0644
./etc/init.d/ 0755
./etc/init.d/object_map_host 0755
./usr/ 0755
./usr/bin/ 0755
./usr/bin/object_map_check 0755
./usr/bin/object_map_host 0755
./usr/bin/object_map_top 0755
./usr/lib/ 0755
./usr/lib/libobject_map.so 0755"
expect_cloud_bridge="./etc/ 0755
./etc/config/ 0755
./etc/config/plc 0600
./etc/init.d/ 0755
./etc/init.d/cloud_bridge 0755
./usr/ 0755
./usr/bin/ 0755
./usr/bin/cloud_bridge 0755"
expect_gw_platform_standins="./usr/ 0755
./usr/lib/ 0755
./usr/lib/libipc_helper.so 0755
./usr/lib/libmqtt_session.so 0755
./usr/lib/libutils.so 0755"

root="$tmp/root"
mkdir -p "$root"
declare -A needed_by_package

check_package() {
  local pkg=$1 expect=$2
  local makefile="$repo/openwrt/$pkg/Makefile" release ipk x
  release=$(mk_var "$makefile" PKG_RELEASE)
  ipk="$dir/${pkg}_${version}-${release}_${arch}.ipk"
  if [ ! -f "$ipk" ]; then
    fail "$pkg: no $ipk"
    return
  fi
  x="$tmp/$pkg"
  mkdir -p "$x/control" "$x/data"

  # The outer archive: a gzipped tar of exactly these three members.
  local members
  members=$(tar -tzf "$ipk" | tr '\n' ' ')
  [ "$members" = "./debian-binary ./control.tar.gz ./data.tar.gz " ] || fail "$pkg: outer archive holds $members"
  tar -xzf "$ipk" -C "$x"
  [ "$(cat "$x/debian-binary")" = "2.0" ] || fail "$pkg: debian-binary is not 2.0"
  tar -xzf "$x/control.tar.gz" -C "$x/control"
  tar -xzf "$x/data.tar.gz" -C "$x/data"

  # Control fields against the Makefile.
  local c="$x/control/control" field deps d
  field() { sed -n "s/^$1: //p" "$c"; }
  [ "$(field Package)" = "$pkg" ] || fail "$pkg: Package is '$(field Package)'"
  [ "$(field Version)" = "$version-$release" ] || fail "$pkg: Version '$(field Version)', expected $version-$release"
  [ "$(field Architecture)" = "$arch" ] || fail "$pkg: Architecture '$(field Architecture)'"
  [ -n "$(field Description)" ] || fail "$pkg: no Description"
  deps=$(field Depends | tr -d ' ' | tr ',' '\n')
  for d in libc $(mk_block "$makefile" "Package/$pkg" | sed -n 's/^[[:space:]]*DEPENDS:=//p' | tr -d '+'); do
    grep -qx -- "$d" <<<"$deps" || fail "$pkg: Depends lacks $d, which the Makefile names"
  done
  local size
  size=$(find "$x/data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  [ "$(field Installed-Size)" = "$size" ] || fail "$pkg: Installed-Size $(field Installed-Size), the files take $size"
  local conf_expected conf_got
  conf_expected=$(mk_block "$makefile" "Package/$pkg/conffiles" | sed '/^$/d')
  conf_got=$(cat "$x/control/conffiles" 2>/dev/null || true)
  [ "$conf_got" = "$conf_expected" ] || fail "$pkg: conffiles '$conf_got', the Makefile says '$conf_expected'"
  for d in $conf_got; do [ -f "$x/data$d" ] || fail "$pkg: conffile $d is not in the package"; done
  local script
  for script in postinst prerm; do
    if [ -d "$x/data/etc/init.d" ]; then
      [ -x "$x/control/$script" ] || { fail "$pkg: no executable $script for its service"; continue; }
      sh -n "$x/control/$script" || fail "$pkg: $script is not valid sh"
    fi
  done

  # File list, owners and modes.
  local listing
  listing=$(tar -tvzf "$x/data.tar.gz" | awk '$6 != "./" {
      m = $1; mode = 0
      for (i = 2; i <= 10; i++) { mode = mode * 2 + (substr(m, i, 1) != "-") }
      printf "%s %04o %s\n", $6, mode, $2 }' | sort)
  if grep -v ' 0/0$' <<<"$listing" | grep -q .; then
    fail "$pkg: files not owned by root: $(grep -v ' 0/0$' <<<"$listing" | tr '\n' ';')"
  fi
  local got
  got=$(sed 's| [0-9]*/[0-9]*$||' <<<"$listing")
  [ "$got" = "$(sort <<<"$expect")" ] || fail "$pkg: files and modes differ:
$(diff <(sort <<<"$expect") <(echo "$got") | sed 's/^/    /')"

  # ELF files: MIPS32 little-endian, stripped; collect what they need.
  local f info provided_here="" needed=""
  while IFS= read -r f; do
    head -c 4 "$f" | grep -q $'\x7fELF' || continue
    info=$(readelf -h "$f" | awk -F': *' '/Class|Data|Machine|Flags/ { printf "%s; ", $2 }')
    case "$info" in
      "ELF32; 2's complement, little endian; MIPS R3000; "*"mips32"*) ;;
      *) fail "$pkg: ${f#"$x/data"} is not a MIPS32 little-endian ELF: $info" ;;
    esac
    if readelf -S "$f" | grep -qE '\.(symtab|debug_)'; then
      fail "$pkg: ${f#"$x/data"} is not stripped"
    fi
    provided_here+=" $(readelf -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
    needed+=" $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  done < <(find "$x/data" -type f)

  # Every NEEDED entry comes from a dependency or from the package itself;
  # the gateway's platform libraries from its firmware or the stand-ins.
  local provided lib p
  provided="$provided_here $(sonames_of @platform | tr '\n' ' ')"
  for p in $deps; do
    if ! p_sonames=$(sonames_of "$p"); then
      fail "$pkg: depends on $p, which openwrt_libs.txt does not know"
      continue
    fi
    provided+=" $(tr '\n' ' ' <<<"$p_sonames")"
  done
  for lib in $(tr ' ' '\n' <<<"$needed" | sort -u); do
    [[ " $provided " == *" $lib "* ]] || fail "$pkg: needs $lib, which none of its dependencies ($(tr '\n' ' ' <<<"$deps")) provides"
  done
  needed_by_package[$pkg]="$deps"
  tar -xzf "$x/data.tar.gz" -C "$root"
}

check_package object-map "$expect_object_map"
check_package cloud-bridge "$expect_cloud_bridge"
check_package gw-platform-standins "$expect_gw_platform_standins"

# The stand-ins provide every platform library the other packages may need.
for lib in $(sonames_of @platform); do
  readelf -d "$tmp/gw-platform-standins/data/usr/lib/$lib" 2>/dev/null | grep -q "(SONAME).*\[$lib\]" ||
    fail "gw-platform-standins does not provide $lib"
done

if [ "$failures" -ne 0 ]; then
  echo "check_ipk: $failures failures in the packages; the installed tree is not started"
  exit 1
fi
echo "check_ipk: archives, control data, files, modes, ELF class and libraries are right"

# ---- the installed tree runs ----------------------------------------------------

# find_lib SONAME: the sysroot's file for what an OpenWrt package provides.
# OpenWrt's liblua.so.5.1.5 is the same Lua 5.1.5 as Debian's liblua5.1.so.0.
find_lib() {
  local name=$1 d
  [ "$name" = liblua.so.5.1.5 ] && name=liblua5.1.so.0
  for d in "$jsonc012_lib" "$sysroot_lib" "$runtime_lib"; do
    [ -e "$d/$name" ] && { echo "$d/$name"; return 0; }
  done
  return 1
}

# Only the libraries of the packages' dependencies go into the root, at the
# paths OpenWrt puts them, plus what those libraries need in turn.
mkdir -p "$root/lib" "$root/usr/lib/lua"
add_lib() {
  local soname=$1 src dest n
  dest="$root/usr/lib/$soname"
  case "$soname" in libc.so.*|libm.so.*|ld.so.1|libdl.so.*|libgcc_s.so.*) dest="$root/lib/$soname" ;; esac
  [ -e "$dest" ] && return 0
  src=$(find_lib "$soname") || { echo "check_ipk: no $soname in the sysroot"; return 1; }
  ln -s "$src" "$dest"
  for n in $(readelf -d "$src" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do add_lib "$n"; done
}
for pkg in "${!needed_by_package[@]}"; do
  for p in ${needed_by_package[$pkg]}; do
    for lib in $(sonames_of "$p"); do add_lib "$lib"; done
  done
done
# lua-cjson and luabitop: OpenWrt's Lua C modules in /usr/lib/lua.
ln -s "$sysroot_lib/lua/5.1/cjson.so" "$root/usr/lib/lua/cjson.so"
ln -s "$sysroot_lib/lua/5.1/bit.so" "$root/usr/lib/lua/bit.so"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
start_broker() {
  local name=$1 port=$2
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n' "$port" >"$tmp/$name.conf"
  mosquitto -c "$tmp/$name.conf" >"$tmp/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t probe -m x 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the $name broker did not start"
  exit 1
}
bus_port=$(free_port)
start_broker bus "$bus_port"
cloud_port=$(free_port)
start_broker cloud "$cloud_port"

gw=GWPKG01
cat >"$root/app/config/objects_cfg.json" <<'EOF'
{"objects_cfg":[{"object_id":"PUMP_V1","name":"pump","services_cfg":[
  {"identifier":"status","report_period":60000,"output_data":[
    {"id":"temperature","desc":"T_RAW","k":0.1,"b":-40,"data_type":"float","report_type":1},
    {"id":"overheat","desc":"bit.band(STATUS, 4) ~= 0","data_type":"bool","report_type":1}]}]}]}
EOF
echo '{"devices_cfg":[{"sn":"PUMP01","template_id":"PUMP_V1"}]}' >"$root/app/config/devices_cfg.json"
printf "config host 'host'\n\toption enabled '1'\n\toption library_client '0'\n" >"$root/etc/config/object_map"

# command_of PACKAGE SCRIPT: the command line the init script hands procd,
# through OpenWrt's rc.common in the OpenWrt root (its UCI files are the
# installed tree's).
command_of() {
  local owrt="$tmp/owrt"
  [ -d "$owrt" ] || openwrt_root "$owrt"
  cp "$root/etc/config/"* "$owrt/etc/config/"
  install -m 0755 "$repo/openwrt/$1/files/$2.init" "$owrt/etc/init.d/$2"
  : >"$owrt/tmp/ubus.calls"
  in_root "$owrt" "/etc/init.d/$2" start >/dev/null 2>&1 || true
  python3 "$here/procd_messages.py" "$openwrt_tools/src/procd-09b9bd8" "$owrt/tmp/ubus.calls" get 1 instances instance1 command |
    python3 -c 'import json, sys; c = json.load(sys.stdin); print(" ".join(c or []))'
}

# run_installed NAME COMMAND...: starts an installed program under qemu with
# the root as its file system and procd's bare environment, plus the
# stand-ins' bus settings and OpenWrt's Lua C module path (Debian's Lua
# library has another built-in one).
run_installed() {
  local name=$1 prog=$2
  shift 2
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    qemu-mipsel -L "$root" \
    -E GW_BUS_HOST=127.0.0.1 -E GW_BUS_PORT="$bus_port" -E GW_BOARD_SN="$gw" -E LUA_CPATH='/usr/lib/lua/?.so' \
    "$root$prog" "$@" </dev/null >"$tmp/$name.out" 2>&1 &
  pids+=($!)
  eval "${name}_pid=$!"
}

# wait_for_message PORT TOPIC PATTERN: publishes the raw message on the bus
# every half second until a message on TOPIC matching PATTERN arrives.
raw='{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","ts":1766290000,"tags":{"T_RAW":{"val":650},"STATUS":{"val":4}}}'
wait_for_message() {
  local port=$1 topic=$2 pattern=$3 out="$tmp/sub.$RANDOM"
  last_received=$out
  mosquitto_sub -h 127.0.0.1 -p "$port" -t "$topic" -W 90 >"$out" 2>/dev/null &
  local sub=$!
  pids+=($sub)
  for _ in $(seq 180); do
    mosquitto_pub -h 127.0.0.1 -p "$bus_port" -q 1 -t "ipc/$gw/PUMP01/status/property_raw_data" -m "$raw"
    sleep 0.5
    if grep -q -- "$pattern" "$out"; then
      kill "$sub" 2>/dev/null || true
      return 0
    fi
  done
  kill "$sub" 2>/dev/null || true
  return 1
}

# procd stops with SIGTERM and waits term_timeout before SIGKILL.
term=$(sed -n 's/.*procd_set_param term_timeout \([0-9]*\).*/\1/p' "$repo/openwrt/cloud-bridge/files/cloud_bridge.init")
stop_and_check() {
  local name=$1 pid=$2 limit=$3 rc
  kill -TERM "$pid"
  for _ in $(seq $((limit * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name still runs ${limit}s after SIGTERM"
    return
  fi
  wait "$pid" && rc=0 || rc=$?
  [ "$rc" -eq 0 ] && echo "check_ipk: $name stopped on SIGTERM with status 0" || fail "$name ended with status $rc on SIGTERM"
}
bridge_cmd=$(command_of cloud-bridge cloud_bridge)
host_cmd=$(command_of object-map object_map_host)
[ -n "$host_cmd" ] || fail "object_map_host.init starts nothing with enabled '1'"

# The packaged /etc/config/plc leaves the cloud link unset: the bridge says so
# in its status document on the bus, keeps running and stops cleanly.
# shellcheck disable=SC2086  # the recorded command line is words
run_installed bridge $bridge_cmd
if mosquitto_sub -h 127.0.0.1 -p "$bus_port" -t "ipc/$gw/cloud_bridge/status" -C 1 -W 60 >"$tmp/status.json" 2>/dev/null &&
  grep -q '"state":"not configured"' "$tmp/status.json"; then
  echo "check_ipk: with the packaged /etc/config/plc the bridge reports the cloud link not configured"
else
  fail "with the packaged /etc/config/plc the bridge's status is not \"not configured\": $(cat "$tmp/status.json")"
fi
sleep 1
kill -0 "$bridge_pid" 2>/dev/null || fail "the bridge ended with the packaged /etc/config/plc"
# shellcheck disable=SC2154  # set by run_installed
stop_and_check cloud_bridge "$bridge_pid" "${term:-5}"

# The user's settings in the installed conffile. The spool goes to a host path
# (qemu would otherwise create it outside the root).
cat >"$root/etc/config/plc" <<EOF
config third_mqtt 'third_mqtt'
	option mqttserver '127.0.0.1'
	option mqttport '$cloud_port'
	option mqttusername 'gw'
	option mqttpassword 'secret'
	option mqttspooldir '$tmp/spool'
EOF
# shellcheck disable=SC2086  # the recorded command lines are words
run_installed bridge $bridge_cmd
# shellcheck disable=SC2086
run_installed host $host_cmd

# The checker works from the installed tree too.
if ! env -i qemu-mipsel -L "$root" -E LUA_CPATH='/usr/lib/lua/?.so' "$root/usr/bin/object_map_check" \
    /app/config/objects_cfg.json /app/config/devices_cfg.json --strict >"$tmp/check.out" 2>&1; then
  fail "the installed object_map_check rejects the templates:"
  sed 's/^/    /' "$tmp/check.out"
fi

if wait_for_message "$cloud_port" "G/$gw/reportall" '"device_key": *"PUMP01"'; then
  echo "check_ipk: cloud_bridge ($bridge_cmd) forwarded a raw message to the cloud broker"
else
  fail "no report reached the cloud broker; the bridge said:"
  sed 's/^/    /' "$tmp/bridge.out"
fi
if wait_for_message "$bus_port" "ipc/$gw/PUMP01/status/property_obj_data" '"overheat":{"v":true}'; then
  echo "check_ipk: object_map_host ($host_cmd) published object data with a bit expression's result"
else
  fail "no object data from the host with overheat true; the bus got:"
  sort -u "$last_received" | head -n 5 | sed 's/^/    /'
  echo "    and the host said:"
  sort -u "$tmp/host.out" | head -n 30 | sed 's/^/    /'
fi

# A reload is a SIGHUP (reload_service): the bridge keeps running and forwarding.
# shellcheck disable=SC2154  # set by run_installed
kill -HUP "$bridge_pid"
sleep 2
if ! kill -0 "$bridge_pid" 2>/dev/null; then
  fail "the bridge did not survive SIGHUP"
elif wait_for_message "$cloud_port" "G/$gw/reportall" '"device_key": *"PUMP01"'; then
  echo "check_ipk: the bridge forwards after a reload (SIGHUP)"
else
  fail "the bridge forwards nothing after SIGHUP"
fi

# shellcheck disable=SC2154
stop_and_check cloud_bridge "$bridge_pid" "${term:-5}"
# shellcheck disable=SC2154
stop_and_check object_map_host "$host_pid" 5

if [ "$failures" -ne 0 ]; then
  echo "check_ipk: $failures failures"
  exit 1
fi
echo "check_ipk: all packages fine"
