#!/bin/sh
# Runs the procd init scripts of openwrt/ against a recording stand-in of
# OpenWrt's rc.common and procd.sh (procd_standin.sh, not OpenWrt's code) and
# checks what they hand procd against what each daemon needs: the program the
# package installs, the arguments it accepts, no environment (the programs
# read none), its output in the log, respawning, the reload trigger on the
# UCI package it reads, and a reload that reaches the bridge as SIGHUP.
#
#   check_init_scripts.sh REPO
# POSIX sh on purpose: the gateway's shell is busybox ash, not bash.
set -eu
repo=$(cd "${1:?usage: check_init_scripts.sh REPO}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
	echo "check_init_scripts: $*"
	failures=$((failures + 1))
}

# record PACKAGE SCRIPT ACTION UCI_DIR: the procd calls of one action, in
# $tmp/rec, with the script under the name its package installs it as.
record() {
	mkdir -p "$tmp/init.d"
	as="$tmp/init.d/$(basename "$(installed "$1" "$2")")"
	cp "$repo/openwrt/$1/files/$2" "$as"
	: >"$tmp/rec"
	(
		# rc.common runs scripts without errexit or nounset.
		set +eu
		PROCD_RECORD="$tmp/rec" UCI_CONFIG_DIR=$4 initscript=$as
		. "$here/procd_standin.sh"
		rc_action "$3"
	)
}

# param NAME: the arguments of the last `procd_set_param NAME` (empty if none).
param() {
	awk -v n="$1" '$1 == "procd_set_param" && $2 == n { $1 = ""; $2 = ""; sub(/^  /, ""); v = $0 } END { print v }' "$tmp/rec"
}

has_call() {
	grep -qx -- "$*" "$tmp/rec"
}

# The command line procd would run: set, then appended to.
command_line() {
	awk '$1 == "procd_set_param" && $2 == "command" { $1 = ""; $2 = ""; sub(/^  /, ""); c = $0 }
	     $1 == "procd_append_param" && $2 == "command" { $1 = ""; $2 = ""; sub(/^  /, ""); c = c " " $0 }
	     END { print c }' "$tmp/rec"
}

# installed PACKAGE FILE: where the package's Makefile installs FILE (a
# program of the build or a file of the feed), e.g. /usr/bin/cloud_bridge.
installed() {
	awk -v f="$2" '$1 ~ /^\$\(INSTALL_/ && $2 ~ ("/" f "$") {
		d = $NF; sub(/^\$\(1\)/, "", d); if (d ~ /\/$/) { n = $2; sub(/.*\//, "", n); d = d n }; print d }' \
		"$repo/openwrt/$1/Makefile"
}

# The checks every procd service of ours must pass.
check_common() {
	script=$1 service=$2
	has_call "procd_open_service $service" || fail "$script: the service is not named $service"
	has_call procd_open_instance || fail "$script: no instance"
	has_call procd_close_instance || fail "$script: the instance is not closed"
	[ -z "$(param env)" ] || fail "$script: sets an environment ($(param env)); the program reads none"
	set -- $(param respawn)
	if [ $# -ne 3 ]; then
		fail "$script: respawn needs threshold, timeout and retry, got '$*'"
	elif [ "$2" -lt 1 ]; then
		fail "$script: respawns with no pause after an exit"
	fi
	[ "$(param stderr)" = 1 ] || fail "$script: standard error does not go to the log"
}

# ---- cloud_bridge ---------------------------------------------------------------

mkdir -p "$tmp/uci"
record cloud-bridge cloud_bridge.init start "$tmp/uci"
check_common cloud_bridge.init cloud_bridge
bridge_path=$(installed cloud-bridge cloud_bridge)
[ -n "$bridge_path" ] || fail "cloud-bridge's Makefile installs no cloud_bridge"
# The daemon takes no options: exactly the installed program.
[ "$(command_line)" = "$bridge_path" ] || fail "cloud_bridge.init runs '$(command_line)', not '$bridge_path'"
[ "$(param stdout)" = 1 ] || fail "cloud_bridge.init: the bridge's standard output does not go to the log"
# It reads the UCI package plc, which the package installs as a conffile.
has_call "procd_add_reload_trigger plc" || fail "cloud_bridge.init: no reload trigger on plc"
grep -qx /etc/config/plc "$repo/openwrt/cloud-bridge/Makefile" || fail "cloud-bridge does not ship /etc/config/plc as a conffile"
term=$(param term_timeout)
[ -n "$term" ] && [ "$term" -gt 5 ] || fail "cloud_bridge.init: no term_timeout beyond procd's 5 s for handing messages to the spool"

record cloud-bridge cloud_bridge.init reload "$tmp/uci"
[ "$(cat "$tmp/rec")" = "procd_send_signal cloud_bridge * HUP" ] ||
	fail "cloud_bridge.init reload: expected only a SIGHUP to the bridge, recorded: $(cat "$tmp/rec")"

# ---- object_map_host --------------------------------------------------------------

host_path=$(installed object-map object_map_host)
[ -n "$host_path" ] || fail "object-map's Makefile installs no object_map_host"
# The options the host accepts, from its usage line.
host_options=$(sed -n 's/.*usage: %s \[\(--[a-z-]*\)\].*/\1/p' "$repo/host/object_map_host.cpp")
[ -n "$host_options" ] || fail "cannot read the host's options from its usage line"
template_dir=$(sed -n 's/.*-DOBJECT_MAP_CONFIG_DIR=\([^ ]*\).*/\1/p' "$repo/openwrt/object-map/Makefile")

# enabled library_client -> the expected command line ("" for no instance).
while read -r enabled library_client expected; do
	printf "config host 'host'\n\toption enabled '%s'\n\toption library_client '%s'\n" \
		"$enabled" "$library_client" >"$tmp/uci/object_map"
	record object-map object_map_host.init start "$tmp/uci"
	case "$expected" in
		none)
			! has_call procd_open_instance || fail "object_map_host.init runs the host with enabled=$enabled"
			continue
			;;
		plain) want=$host_path ;;
		client) want="$host_path $host_options" ;;
	esac
	check_common "object_map_host.init (enabled=$enabled library_client=$library_client)" object_map_host
	[ "$(command_line)" = "$want" ] || fail "object_map_host.init runs '$(command_line)', not '$want'"
	[ -z "$(param stdout)" ] || fail "object_map_host.init: the library's per-message trace would fill the log"
	[ "$(param file)" = "$template_dir/objects_cfg.json $template_dir/devices_cfg.json" ] ||
		fail "object_map_host.init: watches '$(param file)', not the templates in $template_dir"
	has_call "procd_add_reload_trigger object_map" || fail "object_map_host.init: no reload trigger on object_map"
done <<EOF
0 0 none
no 1 none
1 0 plain
1 1 client
yes true client
EOF
# Without a config file the host stays off.
rm -f "$tmp/uci/object_map"
record object-map object_map_host.init start "$tmp/uci"
! has_call procd_open_instance || fail "object_map_host.init runs the host without /etc/config/object_map"
grep -qx /etc/config/object_map "$repo/openwrt/object-map/Makefile" || fail "object-map does not ship /etc/config/object_map as a conffile"

if [ "$failures" -ne 0 ]; then
	echo "check_init_scripts: $failures failures"
	exit 1
fi
echo "check_init_scripts: cloud_bridge and object_map_host hand procd what they need"
