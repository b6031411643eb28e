# 40-cloud-bridge.sh - the cloud bridge at work (sourced by scripts/demo).
#
# Starts a second broker that plays the cloud, writes the bridge's four UCI
# options into $WORK/uci/plc, runs the bridge, and shows the report documents
# that raw data published on the bus becomes on "G/<serial>/reportall".

# The cloud broker keeps its subscriber's session across a restart (the
# outage a later step stages), and logs subscriptions so that the demo can
# wait for its subscriber.
CLOUD_CONF="persistence true
persistence_location $WORK/cloud/
log_type error
log_type warning
log_type notice
log_type information
log_type subscribe"
start_broker cloud "$CLOUD_CONF"
CLOUD_PORT=$BROKER_PORT
CLOUD_PID=$BROKER_PID
CLOUD_LOG="$WORK/cloud.log"
# The demo broker takes anyone; the password is a fresh one per run, not a
# built-in one, and it is never printed.
CLOUD_PASSWORD=${CLOUD_PASSWORD:-$(openssl rand -hex 12)}

# Only this user may read the options: they hold the password.
mkdir -p -m 700 "$WORK/uci"
cat > "$WORK/uci/plc" <<EOF
config third_mqtt 'third_mqtt'
	option mqttserver '127.0.0.1'
	option mqttport '$CLOUD_PORT'
	option mqttusername 'gateway'
	option mqttpassword '$CLOUD_PASSWORD'
	option mqttspooldir '$WORK/spool'
EOF
echo "== cloud bridge: cloud broker on 127.0.0.1:$CLOUD_PORT, options in $WORK/uci/plc:"
sed "s/\(mqttpassword\) .*/\1 '********'/" "$WORK/uci/plc"

bg mosquitto_sub -h 127.0.0.1 -p "$CLOUD_PORT" -q 1 -c -i demo-cloud -t "G/$GW_BOARD_SN/reportall" > "$CLOUD_LOG"
for _ in $(seq 50); do
  grep -q "demo-cloud 1 G/$GW_BOARD_SN/reportall" "$WORK/cloud/mosquitto.log" 2>/dev/null && break
  sleep 0.1
done
GW_UCI_DIR="$WORK/uci" bg "$BUILD/cloud_bridge/cloud_bridge" > "$WORK/bridge.out" 2>&1

bridge_raw() {
  mosquitto_pub -h 127.0.0.1 -p "$BUS_PORT" -q 1 -t "ipc/$GW_BOARD_SN/$1/status/property_raw_data" -m "$2"
}

# Raw data reaches the cloud once the bridge is subscribed on the bus and
# connected to the cloud. The bridge says so itself, in its status document
# (retained on the bus); waiting for that rather than sending a probe keeps
# the first report at "mi": 1 (a probe would take that number).
STATUS_TOPIC="ipc/$GW_BOARD_SN/cloud_bridge/status"
bridge_status() {
  mosquitto_sub -h 127.0.0.1 -p "$BUS_PORT" -t "$STATUS_TOPIC" -C 1 -W 2 2>/dev/null || true
}
# wait_status PATTERN SECONDS: until the status document matches PATTERN.
wait_status() {
  local i
  for i in $(seq $(($2 * 5))); do
    case "$(bridge_status)" in *$1*) return 0 ;; esac
    sleep 0.2
  done
  return 1
}
if ! wait_status '"state":"connected"' 10; then
  echo "!! the bridge did not report a cloud connection; its status: $(bridge_status)"
  cat "$WORK/bridge.out"
  return 1
fi
seen=$(wc -l < "$CLOUD_LOG")

show_raw() { echo "   bus   <- $2"; bridge_raw "$1" "$2"; }
echo "== raw data on the bus (ipc/$GW_BOARD_SN/<device>/status/property_raw_data):"
show_raw PUMP01 '{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","ts":1700000000,"tags":{"T_RAW":{"val":615},"RUN":{"val":true}}}'
show_raw PUMP01 '{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","ts":"late","tags":{"P":{"val":2.75},"MODE":{"val":"auto"},"OLD":{"val":null},"NOTE":{"unit":"bar"}}}'
show_raw PUMP01 '{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","ts":1700000060}'
show_raw FAN07 '{"sn":"FAN07","ts":1700000100,"tags":{"RPM":{"val":1450}}}'
echo "   (the third has no \"tags\" and is not forwarded; the second's \"ts\" is no integer, so the current time stands in)"

for _ in $(seq 50); do
  [ "$(wc -l < "$CLOUD_LOG")" -ge $((seen + 3)) ] && break
  sleep 0.1
done
echo "== what arrived at the cloud on G/$GW_BOARD_SN/reportall:"
tail -n +"$((seen + 1))" "$CLOUD_LOG" | sed 's/^/   cloud -> /'
