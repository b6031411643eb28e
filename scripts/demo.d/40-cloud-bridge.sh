# 40-cloud-bridge.sh - the cloud bridge at work (sourced by scripts/demo).
#
# Starts a second broker that plays the cloud, writes the bridge's four UCI
# options into $WORK/uci/plc, runs the bridge, and shows the report documents
# that raw data published on the bus becomes on "G/<serial>/reportall".

start_broker cloud
CLOUD_PORT=$BROKER_PORT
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

bg mosquitto_sub -h 127.0.0.1 -p "$CLOUD_PORT" -q 1 -t "G/$GW_BOARD_SN/reportall" > "$CLOUD_LOG"
GW_UCI_DIR="$WORK/uci" bg "$BUILD/cloud_bridge/cloud_bridge" > "$WORK/bridge.out" 2>&1

bridge_raw() {
  mosquitto_pub -h 127.0.0.1 -p "$BUS_PORT" -q 1 -t "ipc/$GW_BOARD_SN/$1/status/property_raw_data" -m "$2"
}

# Raw data reaches the cloud once the bridge is subscribed on the bus and
# connected to the cloud: probe until the first report arrives.
for _ in $(seq 50); do
  bridge_raw BRIDGE_PROBE '{"sn":"BRIDGE_PROBE","tags":{}}'
  sleep 0.2
  [ -s "$CLOUD_LOG" ] && break
done
if [ ! -s "$CLOUD_LOG" ]; then
  echo "!! no report reached the cloud broker; bridge output:"
  cat "$WORK/bridge.out"
  return 1
fi
sleep 0.3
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
