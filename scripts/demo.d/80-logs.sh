# 80-logs.sh - the log records the library and the bridge wrote during the
# demo (sourced by scripts/demo). On the gateway, `logread` shows them.
if [ -n "${SYSLOG_FILE:-}" ]; then
  sleep 0.3
  echo "== syslog records of the library and the bridge during the demo ($SYSLOG_FILE):"
  sed 's/^/   log   /' "$SYSLOG_FILE"
fi
