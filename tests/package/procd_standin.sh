# procd_standin.sh - a recording stand-in for the parts of OpenWrt's
# /etc/rc.common, /lib/functions.sh and /lib/functions/procd.sh that our init
# scripts use. It is not OpenWrt's code: it only writes each procd_* call,
# one line per call (name and arguments separated by single spaces), to
# $PROCD_RECORD, and reads UCI files from $UCI_CONFIG_DIR for config_load.
# Sourced by a POSIX shell; then `rc_action start|reload` runs the init
# script that $initscript names, the way rc.common does for USE_PROCD scripts:
#   start:  procd_open_service NAME, start_service, then the triggers
#           (service_triggers between procd_open_trigger and
#           procd_close_trigger), procd_close_service
#   reload: reload_service when the script has one, else start

_procd_record() {
	printf '%s\n' "$*" >>"$PROCD_RECORD"
}

procd_open_service() { _procd_record procd_open_service "$@"; }
procd_close_service() {
	if type service_triggers >/dev/null 2>&1; then
		_procd_record procd_open_trigger
		service_triggers
		_procd_record procd_close_trigger
	fi
	_procd_record procd_close_service "$@"
}
procd_open_instance() { _procd_record procd_open_instance "$@"; }
procd_close_instance() { _procd_record procd_close_instance "$@"; }
procd_set_param() { _procd_record procd_set_param "$@"; }
procd_append_param() { _procd_record procd_append_param "$@"; }
procd_add_reload_trigger() { _procd_record procd_add_reload_trigger "$@"; }
procd_add_config_trigger() { _procd_record procd_add_config_trigger "$@"; }
procd_send_signal() { _procd_record procd_send_signal "$@"; }

# config_load PACKAGE: reads $UCI_CONFIG_DIR/PACKAGE ("config TYPE 'NAME'"
# and "option KEY 'VALUE'" lines) into _uci_SECTION_OPTION variables.
config_load() {
	local file="$UCI_CONFIG_DIR/$1" assignments
	[ -f "$file" ] || return 1
	assignments=$(awk '
		$1 == "config" { s = $3; gsub(/\047|"/, "", s) }
		$1 == "option" && s != "" {
			v = $0; sub(/^[ \t]*option[ \t]+[^ \t]+[ \t]+/, "", v); gsub(/\047|"/, "", v)
			printf "_uci_%s_%s=\047%s\047\n", s, $2, v
		}' "$file")
	eval "$assignments"
}

# config_get_bool VAR SECTION OPTION DEFAULT, with UCI's boolean words.
config_get_bool() {
	local value
	eval "value=\${_uci_$2_$3:-$4}"
	case "$value" in
		1|on|true|yes|enabled) value=1 ;;
		0|off|false|no|disabled) value=0 ;;
		*) value=$4 ;;
	esac
	eval "$1=\$value"
}

rc_action() {
	name=$(basename "$initscript")
	. "$initscript"
	case "$1" in
		start)
			procd_open_service "$name"
			start_service
			procd_close_service
			;;
		reload)
			if type reload_service >/dev/null 2>&1; then
				reload_service
			else
				rc_action start
			fi
			;;
	esac
}
