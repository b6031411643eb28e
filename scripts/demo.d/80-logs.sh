# 80-logs.sh - the log records the library and the bridge wrote during the
# demo (sourced by scripts/demo). On the gateway, `logread` shows them.
#
# Every error or warning that the demo causes on purpose is explained on the
# line after it; one that is not shows "!! not caused on purpose".

# explain RECORD: why the demo caused it, or nothing for a record that is no
# error or warning.
explain() {
  case "$1" in
    *"process_data:326 not find the key:nope"*)
      echo "on purpose: the write of the unknown point \"nope\" (write-back step), which sends nothing" ;;
    *"mqtt_session:43 "*"lost"*)
      echo "on purpose: the cloud broker stopped for the outage step; the bridge spools meanwhile" ;;
    *"mqtt_session:41 "*"cannot connect"*)
      echo "on purpose: the bridge retries while the cloud broker is stopped (outage step)" ;;
    *" user.err "* | *" user.warning "* | *" user.crit "* | *" user.alert "* | *" user.emerg "*)
      echo "!! not caused on purpose by the demo" ;;
  esac
}

if [ -n "${SYSLOG_FILE:-}" ]; then
  sleep 0.3
  echo "== syslog records of the library and the bridge during the demo ($SYSLOG_FILE):"
  while IFS= read -r record; do
    echo "   log   $record"
    why=$(explain "$record")
    [ -z "$why" ] || echo "         ^ $why"
  done < "$SYSLOG_FILE"
fi
