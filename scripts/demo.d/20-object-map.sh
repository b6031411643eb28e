# 20-object-map.sh - the object map library at work (sourced by scripts/demo).
#
# Uses the sample template and bindings that 15-check-template.sh wrote into
# $CONFIG_DIR, starts the example host, publishes raw data with mosquitto_pub
# and shows what the library puts back on the bus (reports and object data),
# as mosquitto_sub prints it.
#
# Left running for the later parts of the demo:
#   - the host, reading commands from the fifo $HOST_IN (= $WORK/host.in):
#       echo 'write PUMP01 control 7 {"speed_sp":30}' > "$HOST_IN"
#       echo 'call PUMP01 control 8 {"mode":1}' > "$HOST_IN"
#     its answers ("write -> 1") and the library's trace go to $HOST_OUT;
#   - mosquitto_sub -v on the library's topics, writing to $BUS_LOG;
#   - the helper show_bus_since N, which prints the lines of $BUS_LOG after line N.

export HOST_IN="$WORK/host.in" HOST_OUT="$WORK/host.out" BUS_LOG="$WORK/bus.log"

# The sample template and bindings in $CONFIG_DIR are written (and checked) by
# 15-check-template.sh.

cat <<EOF
== object map: template PUMP_V1, service "status" (in $CONFIG_DIR/objects_cfg.json)
   temperature  T_RAW * 0.1 - 40      periodic, every 60 s
   running      copy of RUN           on change
   pressure     copy of P             on change by a whole unit (only whole units of a change count)
   overheat     bit.band(STATUS or 0, 4)  on change (an expression; a message
                without STATUS counts as 0, so the expression never fails)
   level        copy of LEVEL         on crossing 50
   mode         copy of MODE          object data only
EOF

bg mosquitto_sub -h 127.0.0.1 -p "$BUS_PORT" -v \
  -t "ipc/$GW_BOARD_SN/+/+/+" -t "ipc/$GW_BOARD_SN/+/write_data" > "$BUS_LOG"

# The fifo is held open read-write by this shell (fd 7), so the host never
# sees the end of its input and opening it never blocks.
rm -f "$HOST_IN"
mkfifo "$HOST_IN"
exec 7<>"$HOST_IN"
# Not through bg: a background command inside a function reads /dev/null
# unless its own line redirects its input.
"$BUILD/host/object_map_host" < "$HOST_IN" > "$HOST_OUT" 2>&1 &
pids+=($!)

raw_topic() { echo "ipc/$GW_BOARD_SN/$1/status/property_raw_data"; }

show_bus_since() { tail -n +"$(($1 + 1))" "$BUS_LOG"; }

# Publishes a probe until the host's object data for it comes back: then the
# host and the subscriber are both listening. It goes to the service
# "control", which has no expression, so it makes the library log nothing.
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$BUS_PORT" -t "ipc/$GW_BOARD_SN/PROBE/control/property_raw_data" \
    -m '{"sn":"PROBE","sid":"control","tid":"PUMP_V1","tags":{}}'
  sleep 0.1
  grep -q "/PROBE/control/property_obj_data" "$BUS_LOG" && break
done
grep -q "/PROBE/control/property_obj_data" "$BUS_LOG" || { echo "the host did not come up"; cat "$HOST_OUT"; exit 1; }
echo "== host running (stopped when the demo ends), commands via $HOST_IN"

# send_raw LABEL PAYLOAD: publishes one raw message for PUMP01 and shows what
# came back for it.
send_raw() {
  local label=$1 payload=$2 before objects
  before=$(wc -l < "$BUS_LOG")
  objects=$(grep -c "/PUMP01/status/property_obj_data" "$BUS_LOG" || true)
  mosquitto_pub -h 127.0.0.1 -p "$BUS_PORT" -t "$(raw_topic PUMP01)" -m "$payload"
  for _ in $(seq 50); do
    [ "$(grep -c "/PUMP01/status/property_obj_data" "$BUS_LOG" || true)" -gt "$objects" ] && break
    sleep 0.1
  done
  echo "-- $label"
  show_bus_since "$before" | grep "/PUMP01/" | sed 's/^/   /' || true
}

send_raw "first message: every rule looks at its first value" \
  '{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","ts":1700000000,"tags":{"T_RAW":{"val":650},"RUN":{"val":true},"P":{"val":2.0},"STATUS":{"val":0},"LEVEL":{"val":40},"MODE":{"val":"auto"}}}'
send_raw "second: pressure moves 0.3 (less than a whole unit), STATUS bit 2 set, LEVEL crosses 50" \
  '{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","ts":1700000010,"tags":{"T_RAW":{"val":655},"P":{"val":2.3},"STATUS":{"val":4},"LEVEL":{"val":60}}}'
send_raw "third: the pump stops, LEVEL falls back below 50; no STATUS, so overheat reads 0 and turns false" \
  '{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","ts":1700000020,"tags":{"RUN":{"val":false},"LEVEL":{"val":45}}}'
echo "   (temperature is periodic: it goes into a report at most once a minute)"
