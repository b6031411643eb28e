#!/usr/bin/env bash
# Checks the feed with OpenWrt 19.07's build system (check_feed_sdk.sh), then
# the gateway's ipk files as opkg and the gateway would see them:
#  - each ipk unpacks with tar into ./debian-binary, ./data.tar.gz and
#    ./control.tar.gz, and its control data agrees with the feed's Makefile;
#  - the file list, owners and modes are the expected ones;
#  - every ELF is 32-bit MIPS little-endian and stripped, and every library
#    it needs is provided by the packages it depends on (openwrt_libs.txt) or
#    by the package itself; the newest glibc symbol version and the FP ABI
#    of each are printed;
#  - 19.07's opkg, in an OpenWrt root (openwrt_root.sh) whose status file
#    lists 19.07's packages, installs the three (Depends and Provides
#    resolve, conffiles are registered, OpenWrt's default postinst enables
#    and starts the services), upgrades the bridge keeping an edited
#    /etc/config/plc and the user's disable, removes without leaving links,
#    does nothing more under IPKG_NO_SCRIPT=1, and refuses the bridge on a
#    firmware without libjson-c2;
#  - the installed tree runs: the three packages unpacked into one root, with
#    only the libraries of their dependencies beside them (this build's
#    sysroot, standing in for OpenWrt's packages), start cloud_bridge and
#    object_map_host under qemu-mipsel with the command lines their init
#    scripts give procd, against loopback brokers: with the packaged
#    /etc/config/plc the bridge idles and reports the cloud link not
#    configured; with the options set by the real uci (a user name and
#    password with spaces, quotes and apostrophes, which the cloud broker
#    requires) a raw message reaches the cloud broker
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
# The feed as 19.07's build system reads and configures it.
bash "$here/check_feed_sdk.sh" "$repo"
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
openwrt_lua_lib="$repo/build/openwrt-lua/mipsel/usr/lib"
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
all_needed=""
all_provided=""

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
  [ "$members" = "./debian-binary ./data.tar.gz ./control.tar.gz " ] || fail "$pkg: outer archive holds $members"
  tar -xzf "$ipk" -C "$x"
  [ "$(cat "$x/debian-binary")" = "2.0" ] || fail "$pkg: debian-binary is not 2.0"
  tar -xzf "$x/control.tar.gz" -C "$x/control"
  tar -xzf "$x/data.tar.gz" -C "$x/data"

  # Control fields: the metadata of the Makefile; Depends, Provides and the
  # maintainer scripts are tried by opkg below.
  local c="$x/control/control" field deps d
  field() { sed -n "s/^$1: //p" "$c"; }
  [ "$(field Package)" = "$pkg" ] || fail "$pkg: Package is '$(field Package)'"
  [ "$(field Version)" = "$version-$release" ] || fail "$pkg: Version '$(field Version)', expected $version-$release"
  [ "$(field Architecture)" = "$arch" ] || fail "$pkg: Architecture '$(field Architecture)'"
  [ "$(field SourceName)" = "$pkg" ] || fail "$pkg: SourceName '$(field SourceName)'"
  for d in Description License Maintainer Source Section; do
    [ -n "$(field "$d")" ] || fail "$pkg: no $d"
  done
  deps=$(field Depends | tr -d ' ' | tr ',' '\n')
  # ipkg-build's Installed-Size: the size of data.tar.gz.
  [ "$(field Installed-Size)" = "$(stat -c %s "$x/data.tar.gz")" ] ||
    fail "$pkg: Installed-Size $(field Installed-Size), data.tar.gz has $(stat -c %s "$x/data.tar.gz") bytes"
  local conf_expected conf_got
  conf_expected=$(mk_block "$makefile" "Package/$pkg/conffiles" | sed '/^$/d')
  conf_got=$(cat "$x/control/conffiles" 2>/dev/null || true)
  [ "$conf_got" = "$conf_expected" ] || fail "$pkg: conffiles '$conf_got', the Makefile says '$conf_expected'"
  for d in $conf_got; do [ -f "$x/data$d" ] || fail "$pkg: conffile $d is not in the package"; done
  grep -qx 'default_postinst $0 $@' "$x/control/postinst" || fail "$pkg: postinst is not OpenWrt's default"
  grep -qx 'default_prerm $0 $@' "$x/control/prerm" || fail "$pkg: prerm is not OpenWrt's default"

  # File list, owners and modes.
  local listing
  listing=$(tar --numeric-owner -tvzf "$x/data.tar.gz" | awk '$6 != "./" {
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
    # What the gateway's C library must offer: the newest glibc symbol
    # version the file needs, and its floating-point ABI.
    echo "check_ipk: ABI of $pkg ${f#"$x/data"}: needs $(readelf -V "$f" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1), FP ABI $(readelf -A "$f" | sed -n 's/^ *FP ABI: *//p' | head -n 1)"
  done < <(find "$x/data" -type f)

  # The SDK's library check (package-ipkg.mk's CheckDependencies): the
  # libraries scripts/gen-dependencies.sh finds the files need must be in
  # the package itself (its lib*.so* files) or provided by its dependencies.
  provided_here=$(find "$x/data" -name 'lib*.so*' -printf '%f ')
  needed=$(TMP_DIR="$tmp" bash "$openwrt_src/scripts/gen-dependencies.sh" "$x/data" | tr '\n' ' ')

  # Every NEEDED entry comes from a dependency or from the package itself;
  # the gateway's platform libraries from its firmware or the stand-ins
  # (gw-platform). Those of a newer generation than 19.07's are listed.
  local provided lib p newer
  provided="$provided_here"
  newer=" $(sonames_of @newer-than-19.07 | tr '\n' ' ') "
  for p in $deps; do
    if ! p_sonames=$(sonames_of "$p"); then
      fail "$pkg: depends on $p, which openwrt_libs.txt does not know"
      continue
    fi
    provided+=" $(tr '\n' ' ' <<<"$p_sonames")"
  done
  for lib in $(tr ' ' '\n' <<<"$needed" | sort -u); do
    if [[ "$newer" == *" $lib "* ]]; then
      echo "check_ipk: ABI of $pkg: needs $lib, newer than 19.07's (the SDK build links the firmware's)"
      continue
    fi
    [[ " $provided " == *" $lib "* ]] || fail "$pkg: needs $lib, which none of its dependencies ($(tr '\n' ' ' <<<"$deps")) provides"
  done
  all_needed+=" $needed"
  all_provided+=" $provided_here"
  tar -xzf "$x/data.tar.gz" -C "$root"
}

check_package object-map "$expect_object_map"
check_package cloud-bridge "$expect_cloud_bridge"
check_package gw-platform-standins "$expect_gw_platform_standins"

# The stand-ins provide every platform library the other packages may need.
for lib in $(sonames_of gw-platform); do
  readelf -d "$tmp/gw-platform-standins/data/usr/lib/$lib" 2>/dev/null | grep -q "(SONAME).*\[$lib\]" ||
    fail "gw-platform-standins does not provide $lib"
done

if [ "$failures" -ne 0 ]; then
  echo "check_ipk: $failures failures in the packages; the installed tree is not started"
  exit 1
fi
echo "check_ipk: archives, control data, files, modes, ELF class and libraries are right"

# ---- opkg on a gateway of 19.07's generation -----------------------------------

# new_gateway DIR [WITHOUT]: an OpenWrt root (openwrt_root.sh) whose opkg
# status file lists 19.07's packages as installed, all but WITHOUT, with
# the ipks in /tmp/ipk.
firmware_packages >"$tmp/status.19.07"
new_gateway() {
  openwrt_root "$1"
  awk -v skip="${2:-}" 'BEGIN { RS = ""; ORS = "\n\n" } $2 != skip' "$tmp/status.19.07" >"$1/usr/lib/opkg/status"
  # Their file lists (the files themselves are not needed here).
  for p in $(sed -n 's/^Package: //p' "$1/usr/lib/opkg/status"); do : >"$1/usr/lib/opkg/info/$p.list"; done
  mkdir -p "$1/tmp/ipk"
  cp "$dir"/*.ipk "$1/tmp/ipk/"
}
ipk_of() { echo "/tmp/ipk/${1}_${version}-$(mk_var "$repo/openwrt/$1/Makefile" PKG_RELEASE)_${arch}.ipk"; }
all_ipks=("$(ipk_of gw-platform-standins)" "$(ipk_of object-map)" "$(ipk_of cloud-bridge)")
links_of() { (cd "$1/etc/rc.d" && ls -1) 2>/dev/null | grep -- "$2\$" | tr '\n' ' ' || true; }
status_block() { awk -v p="$2" 'BEGIN { RS = "" } $2 == p' "$1/usr/lib/opkg/status"; }

gwroot="$tmp/gateway"
new_gateway "$gwroot"
if in_root "$gwroot" opkg install "${all_ipks[@]}" >"$tmp/opkg.out" 2>&1; then
  echo "check_ipk: opkg installed the three packages on 19.07's package set (Depends and Provides resolved)"
else
  fail "opkg install failed on 19.07's package set: $(cat "$tmp/opkg.out")"
fi
for p in gw-platform-standins object-map cloud-bridge; do
  status_block "$gwroot" "$p" | grep -q '^Status: install [a-z]* installed$' || fail "$p is not installed: $(status_block "$gwroot" "$p")"
done
status_block "$gwroot" cloud-bridge | grep -q '^ /etc/config/plc [0-9a-f]\{32,64\}$' ||
  fail "opkg registered no conffile /etc/config/plc: $(status_block "$gwroot" cloud-bridge)"
status_block "$gwroot" object-map | grep -q '^ /etc/config/object_map [0-9a-f]\{32,64\}$' ||
  fail "opkg registered no conffile /etc/config/object_map"
# OpenWrt's default postinst enables and starts each service on a first install.
[ "$(links_of "$gwroot" cloud_bridge)" = "K10cloud_bridge S95cloud_bridge " ] || fail "after install, rc.d has $(links_of "$gwroot" cloud_bridge)for cloud_bridge"
grep -q '^call service set { "name": "cloud_bridge"' "$gwroot/tmp/ubus.calls" || fail "the install did not start cloud_bridge: $(cat "$gwroot/tmp/ubus.calls")"
python3 "$here/procd_messages.py" "$openwrt_tools/src/procd-09b9bd8" "$gwroot/tmp/ubus.calls" check >"$tmp/faults" ||
  fail "the install's messages to procd: $(cat "$tmp/faults")"

# The user disables the bridge and sets the cloud link with uci; an upgrade
# keeps both.
in_root "$gwroot" /etc/init.d/cloud_bridge disable
uci_values=(
  "mqttserver=127.0.0.1"
  "mqttusername=gw user \"7\" it's"
  "mqttpassword=p a's\"s' \"w\"'"
)
for v in "${uci_values[@]}"; do in_root "$gwroot" uci set "plc.third_mqtt.$v"; done
in_root "$gwroot" uci commit plc
cp "$gwroot/etc/config/plc" "$tmp/plc.edited"
for v in "${uci_values[@]}"; do
  [ "$(in_root "$gwroot" uci get "plc.third_mqtt.${v%%=*}")" = "${v#*=}" ] || fail "uci does not read back ${v%%=*}"
done
# The same package one release later, written again by ipkg-build.
up="$tmp/upgrade/cloud-bridge"
mkdir -p "$up/CONTROL"
tar -xzf "$dir/$(basename "$(ipk_of cloud-bridge)")" -C "$tmp/upgrade"
tar -xzf "$tmp/upgrade/data.tar.gz" -C "$up"
tar -xzf "$tmp/upgrade/control.tar.gz" -C "$up/CONTROL"
sed -i "s/^Version: .*/Version: $version-99/" "$up/CONTROL/control"
sh "$openwrt_src/scripts/ipkg-build" -c -o 0 -g 0 "$up" "$gwroot/tmp/ipk" >/dev/null
: >"$gwroot/tmp/ubus.calls"
if in_root "$gwroot" opkg install "/tmp/ipk/cloud-bridge_$version-99_$arch.ipk" >"$tmp/opkg.out" 2>&1; then
  status_block "$gwroot" cloud-bridge | grep -qx "Version: $version-99" || fail "the upgrade did not install $version-99"
  cmp -s "$tmp/plc.edited" "$gwroot/etc/config/plc" && echo "check_ipk: an upgrade keeps the edited /etc/config/plc" ||
    fail "the upgrade changed the edited /etc/config/plc: $(diff "$tmp/plc.edited" "$gwroot/etc/config/plc")"
  [ -z "$(links_of "$gwroot" cloud_bridge)" ] && echo "check_ipk: an upgrade keeps the user's disable" ||
    fail "the upgrade undid the user's disable: $(links_of "$gwroot" cloud_bridge)"
  grep -q '^call service set { "name": "cloud_bridge"' "$gwroot/tmp/ubus.calls" || fail "the upgrade did not restart cloud_bridge: $(cat "$gwroot/tmp/ubus.calls")"
else
  fail "opkg could not upgrade cloud-bridge: $(cat "$tmp/opkg.out")"
fi
# Removal stops and disables the service: no link of it is left.
if in_root "$gwroot" opkg remove object-map >"$tmp/opkg.out" 2>&1; then
  [ -z "$(links_of "$gwroot" object_map_host)" ] || fail "opkg remove left $(links_of "$gwroot" object_map_host)"
  [ -z "$(find "$gwroot/etc/rc.d" -xtype l)" ] || fail "dangling links in /etc/rc.d: $(find "$gwroot/etc/rc.d" -xtype l)"
else
  fail "opkg remove object-map failed: $(cat "$tmp/opkg.out")"
fi

# IPKG_NO_SCRIPT=1: the maintainer scripts do nothing.
gw2="$tmp/gateway-noscript"
new_gateway "$gw2"
in_root "$gw2" IPKG_NO_SCRIPT=1 opkg install "${all_ipks[@]}" >"$tmp/opkg.out" 2>&1 || fail "opkg install with IPKG_NO_SCRIPT=1 failed: $(cat "$tmp/opkg.out")"
[ -z "$(ls "$gw2/etc/rc.d")" ] && [ ! -s "$gw2/tmp/ubus.calls" ] ||
  fail "with IPKG_NO_SCRIPT=1 the install enabled or started services: $(ls "$gw2/etc/rc.d") $(cat "$gw2/tmp/ubus.calls" 2>/dev/null)"

# A firmware without json-c 0.12 (libjson-c2): opkg refuses the bridge.
gw3="$tmp/gateway-nojsonc"
new_gateway "$gw3" libjson-c2
if in_root "$gw3" opkg install "$(ipk_of gw-platform-standins)" "$(ipk_of cloud-bridge)" >"$tmp/opkg.out" 2>&1; then
  fail "opkg installed cloud-bridge without libjson-c2"
elif ! grep -q 'libjson-c2' "$tmp/opkg.out" || status_block "$gw3" cloud-bridge | grep -q '^Status: .* installed$'; then
  fail "opkg's refusal does not name libjson-c2, or the bridge is installed: $(cat "$tmp/opkg.out")"
else
  echo "check_ipk: opkg refuses cloud-bridge on a firmware without libjson-c2: $(grep -m1 libjson-c2 "$tmp/opkg.out")"
fi

if [ "$failures" -ne 0 ]; then
  echo "check_ipk: $failures failures in the installation by opkg; the installed tree is not started"
  exit 1
fi

# ---- the installed tree runs ----------------------------------------------------

# find_lib SONAME: the file for what an OpenWrt package provides: the
# gateway's json-c and Lua as scripts/package built against them, the rest
# from the sysroot.
find_lib() {
  local name=$1 d
  for d in "$jsonc012_lib" "$openwrt_lua_lib" "$sysroot_lib" "$runtime_lib"; do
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
for lib in $(tr ' ' '\n' <<<"$all_needed" | sort -u); do
  [[ " $all_provided " == *" $lib "* ]] || add_lib "$lib" || fail "$lib, which the packages need, is not in the sysroot"
done
# The cloud session loads SQLite (gw-platform-standins depends on libsqlite3)
# when its spool is first needed: it is no NEEDED entry.
add_lib libsqlite3.so.0 || fail "libsqlite3.so.0, which the cloud session loads, is not in the sysroot"
# lua-cjson and luabitop: OpenWrt's Lua C modules in /usr/lib/lua.
ln -s "$openwrt_lua_lib/lua/cjson.so" "$root/usr/lib/lua/cjson.so"
ln -s "$openwrt_lua_lib/lua/bit.so" "$root/usr/lib/lua/bit.so"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# start_broker NAME PORT [PASSWORD_FILE]: anonymous, or only for the users
# of PASSWORD_FILE.
start_broker() {
  local name=$1 port=$2 login=()
  printf 'listener %s 127.0.0.1\nmax_queued_messages 100000\n' "$port" >"$tmp/$name.conf"
  if [ -n "${3:-}" ]; then
    # Run as root, the broker would read the file as its own user, which
    # cannot enter the test's directory.
    printf 'user %s\nallow_anonymous false\npassword_file %s\n' "$(id -un)" "$3" >>"$tmp/$name.conf"
    login=(-u "$cloud_user" -P "$cloud_password")
  else
    echo 'allow_anonymous true' >>"$tmp/$name.conf"
  fi
  mosquitto -c "$tmp/$name.conf" >"$tmp/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    mosquitto_pub -h 127.0.0.1 -p "$port" "${login[@]}" -t probe -m x 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the $name broker did not start"
  exit 1
}
bus_port=$(free_port)
start_broker bus "$bus_port"
cloud_port=$(free_port)
# The cloud broker takes only the user name and password that uci wrote to
# /etc/config/plc above (spaces, double quotes, apostrophes): a report there
# shows that the bridge read both exactly as set.
cloud_user=$(in_root "$gwroot" uci get plc.third_mqtt.mqttusername)
cloud_password=$(in_root "$gwroot" uci get plc.third_mqtt.mqttpassword)
: >"$tmp/cloud.passwd"
mosquitto_passwd -b "$tmp/cloud.passwd" "$cloud_user" "$cloud_password"
start_broker cloud "$cloud_port" "$tmp/cloud.passwd"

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
  local login=()
  [ "$port" != "$cloud_port" ] || login=(-u "$cloud_user" -P "$cloud_password")
  mosquitto_sub -h 127.0.0.1 -p "$port" "${login[@]}" -t "$topic" -W 90 >"$out" 2>/dev/null &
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

# The user's settings in the installed conffile, set with uci: the cloud
# link's port, and the spool on a host path (qemu would otherwise create it
# outside the root).
in_root "$gwroot" uci set "plc.third_mqtt.mqttport=$cloud_port"
in_root "$gwroot" uci set "plc.third_mqtt.mqttspooldir=$tmp/spool"
in_root "$gwroot" uci commit plc
cp "$gwroot/etc/config/plc" "$root/etc/config/plc"
# The file as uci wrote it, but for the password (never shown).
echo "check_ipk: /etc/config/plc as uci wrote it:"
grep -v '^[[:space:]]*#' "$root/etc/config/plc" | grep . | sed -e 's/^\([[:space:]]*option mqttpassword \).*/\1(not shown)/' -e 's/^/    /'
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
  echo "check_ipk: cloud_bridge ($bridge_cmd) logged in with the user name and password uci wrote and forwarded a raw message to the cloud broker"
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
