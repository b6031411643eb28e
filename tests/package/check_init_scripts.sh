#!/usr/bin/env bash
# Runs the procd init scripts of openwrt/ through OpenWrt 19.07's own
# /etc/rc.common, procd.sh and jshn in a small OpenWrt root (busybox ash,
# openwrt_root.sh) whose /bin/ubus records what procd would receive, and
# checks:
#  - every message is one procd's service object takes (methods, attributes
#    and their types read from procd's source);
#  - start hands procd what each daemon needs: the program the package
#    installs, the arguments it accepts, no environment (the programs read
#    none), its output in the log, respawning, the reload trigger on the UCI
#    package it reads; reload reaches the bridge as SIGHUP; stop deletes the
#    service;
#  - enable makes the S and K links of two-digit START and STOP, in the order
#    of the services (the host starts after the bridge and stops before it);
#    disable leaves no link of the service behind.
#
#   check_init_scripts.sh REPO
set -euo pipefail
repo=$(cd "${1:?usage: check_init_scripts.sh REPO}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bash "$repo/scripts/setup-openwrt-tools"
# shellcheck source=openwrt_root.sh
. "$here/openwrt_root.sh"
procd_src="$openwrt_tools/src/procd-09b9bd8"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "check_init_scripts: $*"
  failures=$((failures + 1))
}

root="$tmp/root"
openwrt_root "$root"
calls="$root/tmp/ubus.calls"

# installed PACKAGE FILE: where the package's Makefile installs FILE (a
# program of the build or a file of the feed), e.g. /usr/bin/cloud_bridge.
installed() {
  awk -v f="$2" '$1 ~ /^\$\(INSTALL_/ && $2 ~ ("/" f "$") {
    d = $NF; sub(/^\$\(1\)/, "", d); if (d ~ /\/$/) { n = $2; sub(/.*\//, "", n); d = d n }; print d }' \
    "$repo/openwrt/$1/Makefile"
}

# install_script PACKAGE FILE: the init script where its package puts it.
install_script() {
  local dest
  dest=$(installed "$1" "$2")
  [ -n "$dest" ] || { fail "$1's Makefile does not install files/$2"; return 1; }
  install -D -m 0755 "$repo/openwrt/$1/files/$2" "$root$dest"
}

# run SERVICE ACTION: /etc/init.d/SERVICE ACTION in the root, as a user types
# it; the calls it makes are in $calls, what it printed in $tmp/out.
run() {
  : >"$calls"
  if ! in_root "$root" "/etc/init.d/$1" "$2" >"$tmp/out" 2>&1; then
    fail "/etc/init.d/$1 $2 failed: $(cat "$tmp/out")"
  fi
  [ ! -s "$tmp/out" ] || fail "/etc/init.d/$1 $2 printed: $(cat "$tmp/out")"
  python3 "$here/procd_messages.py" "$procd_src" "$calls" check >"$tmp/faults" ||
    fail "/etc/init.d/$1 $2: $(cat "$tmp/faults")"
}

# get KEY...: a value of the first recorded call, as compact JSON.
get() { python3 "$here/procd_messages.py" "$procd_src" "$calls" get 1 "$@"; }
ncalls() { grep -c . "$calls" || true; }

# The checks every procd service of ours must pass on start.
check_start() {
  local what=$1 service=$2 respawn
  [ "$(ncalls)" = 1 ] || { fail "$what: $(ncalls) calls to procd, expected one: $(cat "$calls")"; return; }
  [ "$(get method)" = '"set"' ] || fail "$what: start calls service $(get method), not set"
  [ "$(get name)" = "\"$service\"" ] || fail "$what: the service is named $(get name), not $service"
  [ "$(get instances instance1 env)" = null ] || fail "$what: sets an environment ($(get instances instance1 env)); the program reads none"
  respawn=$(get instances instance1 respawn)
  case "$respawn" in
    '["'*'","'*'","'*'"]') ;;
    *) fail "$what: respawn needs threshold, timeout and retry, got $respawn" ;;
  esac
  [ "$(python3 -c 'import json, sys; print(int(json.loads(sys.argv[1])[1]))' "$respawn" 2>/dev/null)" -ge 1 ] 2>/dev/null ||
    fail "$what: respawns with no pause after an exit ($respawn)"
  [ "$(get instances instance1 stderr)" = true ] || fail "$what: standard error does not go to the log"
}

# reload_trigger_of PACKAGE: the config.change trigger procd.sh writes for a
# reload trigger on the UCI package PACKAGE of this service.
reload_trigger_of() {
  printf '[["config.change",["if",["eq","package","%s"],["run_script","/etc/init.d/%s","reload"]],1000]]' "$1" "$2"
}

# ---- cloud_bridge ---------------------------------------------------------------

install_script cloud-bridge cloud_bridge.init
bridge_path=$(installed cloud-bridge cloud_bridge)
[ -n "$bridge_path" ] || fail "cloud-bridge's Makefile installs no cloud_bridge"
run cloud_bridge start
check_start "cloud_bridge start" cloud_bridge
# The daemon takes no options: exactly the installed program.
[ "$(get instances instance1 command)" = "[\"$bridge_path\"]" ] ||
  fail "cloud_bridge.init runs $(get instances instance1 command), not $bridge_path"
[ "$(get instances instance1 stdout)" = true ] || fail "cloud_bridge.init: the bridge's standard output does not go to the log"
# It reads the UCI package plc, which the package installs as a conffile.
[ "$(get triggers)" = "$(reload_trigger_of plc cloud_bridge)" ] ||
  fail "cloud_bridge.init: the triggers are $(get triggers), not a reload on a change of plc"
grep -qx /etc/config/plc "$repo/openwrt/cloud-bridge/Makefile" || fail "cloud-bridge does not ship /etc/config/plc as a conffile"
term=$(get instances instance1 term_timeout)
[[ "$term" =~ ^[0-9]+$ ]] && [ "$term" -gt 5 ] || fail "cloud_bridge.init: no term_timeout beyond procd's 5 s for handing messages to the spool ($term)"

run cloud_bridge reload
[ "$(cat "$calls")" = 'call service signal { "name": "cloud_bridge", "signal": 1 }' ] ||
  fail "cloud_bridge.init reload: expected only a SIGHUP to the bridge, recorded: $(cat "$calls")"
run cloud_bridge stop
[ "$(cat "$calls")" = 'call service delete { "name": "cloud_bridge" }' ] ||
  fail "cloud_bridge.init stop: expected procd to delete the service, recorded: $(cat "$calls")"

# ---- object_map_host --------------------------------------------------------------

install_script object-map object_map_host.init
host_path=$(installed object-map object_map_host)
[ -n "$host_path" ] || fail "object-map's Makefile installs no object_map_host"
# The options the host accepts, from its usage line.
host_options=$(sed -n 's/.*usage: %s \[\(--[a-z-]*\)\].*/\1/p' "$repo/host/object_map_host.cpp")
[ -n "$host_options" ] || fail "cannot read the host's options from its usage line"
template_dir=$(sed -n 's/.*-DOBJECT_MAP_CONFIG_DIR=\([^ ]*\).*/\1/p' "$repo/openwrt/object-map/Makefile")

# enabled library_client -> the expected command line ("none" for no instance).
while read -r enabled library_client expected; do
  what="object_map_host start (enabled=$enabled library_client=$library_client)"
  : >"$root/etc/config/object_map"
  in_root "$root" /sbin/uci set object_map.host=host
  in_root "$root" /sbin/uci set "object_map.host.enabled=$enabled"
  in_root "$root" /sbin/uci set "object_map.host.library_client=$library_client"
  in_root "$root" /sbin/uci commit object_map
  run object_map_host start
  case "$expected" in
    none)
      [ "$(get instances)" = "{}" ] || fail "$what: runs the host: $(get instances)"
      continue
      ;;
    plain) want="[\"$host_path\"]" ;;
    client) want="[\"$host_path\",\"$host_options\"]" ;;
  esac
  check_start "$what" object_map_host
  [ "$(get instances instance1 command)" = "$want" ] || fail "$what: runs $(get instances instance1 command), not $want"
  [ "$(get instances instance1 stdout)" = null ] || fail "$what: the library's per-message trace would fill the log"
  [ "$(get instances instance1 file)" = "[\"$template_dir/objects_cfg.json\",\"$template_dir/devices_cfg.json\"]" ] ||
    fail "$what: watches $(get instances instance1 file), not the templates in $template_dir"
  [ "$(get triggers)" = "$(reload_trigger_of object_map object_map_host)" ] ||
    fail "$what: the triggers are $(get triggers), not a reload on a change of object_map"
done <<EOF
0 0 none
no 1 none
1 0 plain
1 1 client
yes true client
EOF
# Without a config file the host stays off.
rm -f "$root/etc/config/object_map"
run object_map_host start
[ "$(get instances)" = "{}" ] || fail "object_map_host.init runs the host without /etc/config/object_map"
grep -qx /etc/config/object_map "$repo/openwrt/object-map/Makefile" || fail "object-map does not ship /etc/config/object_map as a conffile"

# ---- enable and disable ------------------------------------------------------------

links() { (cd "$root/etc/rc.d" && for l in *; do [ -L "$l" ] && echo "$l -> $(readlink "$l")"; done) | sort; }
run cloud_bridge enable
run object_map_host enable
want_links="K09object_map_host -> ../init.d/object_map_host
K10cloud_bridge -> ../init.d/cloud_bridge
S95cloud_bridge -> ../init.d/cloud_bridge
S96object_map_host -> ../init.d/object_map_host"
[ "$(links)" = "$want_links" ] || fail "enable made the links
$(links)
expected
$want_links"
# Boot runs S* and shutdown K* in the order of their names: the host starts
# after the bridge and stops before it.
[ "$(cd "$root/etc/rc.d" && ls -1 S* | tr '\n' ' ')" = "S95cloud_bridge S96object_map_host " ] || fail "boot order is $(ls "$root/etc/rc.d")"
[ "$(cd "$root/etc/rc.d" && ls -1 K* | tr '\n' ' ')" = "K09object_map_host K10cloud_bridge " ] || fail "shutdown order is $(ls "$root/etc/rc.d")"
in_root "$root" /etc/init.d/cloud_bridge enabled || fail "cloud_bridge enabled says no after enable"
run object_map_host disable
[ "$(links)" = "K10cloud_bridge -> ../init.d/cloud_bridge
S95cloud_bridge -> ../init.d/cloud_bridge" ] || fail "object_map_host disable left $(links)"
run cloud_bridge disable
[ -z "$(links)" ] || fail "cloud_bridge disable left $(links)"
! in_root "$root" /etc/init.d/cloud_bridge enabled || fail "cloud_bridge enabled says yes after disable"

if [ "$failures" -ne 0 ]; then
  echo "check_init_scripts: $failures failures"
  exit 1
fi
echo "check_init_scripts: through 19.07's rc.common and procd.sh, cloud_bridge and object_map_host hand procd what they need; enable and disable keep /etc/rc.d in order"
