# 60-bridge-status.sh - the bridge's status document, and what it shows
# through a short cloud outage (sourced by scripts/demo, after the bridge
# step).
show_status() { echo "   status -> $(bridge_status)"; }

echo "== the bridge's status document, retained on $STATUS_TOPIC:"
# The document goes out on every change of the link and every 10 s: the one
# shown counts the 4 messages just received and the 3 forwarded.
wait_status '"received":4,"forwarded":3,' 15 || true
show_status

echo "== a cloud outage: the cloud broker stops"
kill "$CLOUD_PID"
wait "$CLOUD_PID" 2>/dev/null || true
# A change of the link's state goes out at once, with its cause.
wait_status '"last_error":{"text"' 10 || true
show_status
echo "   bus   <- 3 raw messages while the cloud is away"
for i in 1 2 3; do
  bridge_raw PUMP01 '{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","ts":170000020'$i',"tags":{"T_RAW":{"val":62'$i'}}}'
done
echo "   (they wait in the spool; the status timer shows it within 10 s)"
wait_status '"rows":3,' 15 || true
show_status

echo "== the cloud broker is back on port $CLOUD_PORT"
start_broker cloud "$CLOUD_CONF" "$CLOUD_PORT"
CLOUD_PID=$BROKER_PID
wait_status '"state":"connected"' 20 || true
echo "   (the bridge reconnects within 10 s; the next status round shows the spool empty)"
wait_status '"rows":0,' 15 || true
show_status
for _ in $(seq 50); do
  [ "$(grep -c '"device_key": "PUMP01"' "$CLOUD_LOG")" -ge 5 ] && break
  sleep 0.1
done
echo "== what arrived at the cloud after the outage:"
tail -n 3 "$CLOUD_LOG" | sed 's/^/   cloud -> /'
