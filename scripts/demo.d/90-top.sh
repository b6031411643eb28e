# 90-top.sh - the gateway at a glance with object_map_top (sourced by
# scripts/demo, last).
#
# A snapshot sees what crosses the bus while it collects: two pumps send raw
# data meanwhile, the host that 20-object-map.sh started maps it, and the
# header comes from the bridge's retained status document.

echo "== object_map_top --once --wait 3 (raw data for PUMP01 and PUMP02 flows meanwhile):"
"$BUILD/tools/object_map_top" --once --wait 3 > "$WORK/top.out" &
top_pid=$!
for i in $(seq 0 11); do
  for pump in PUMP01 PUMP02; do
    mosquitto_pub -h 127.0.0.1 -p "$BUS_PORT" -t "ipc/$GW_BOARD_SN/$pump/status/property_raw_data" -m \
      "{\"sn\":\"$pump\",\"sid\":\"status\",\"tid\":\"PUMP_V1\",\"tags\":{\"T_RAW\":{\"val\":$((640 + i % 4 * 5))},\"RUN\":{\"val\":true},\"P\":{\"val\":2.$((i % 6))},\"STATUS\":{\"val\":$((i / 6 * 4))},\"LEVEL\":{\"val\":$((40 + i * 2))},\"MODE\":{\"val\":\"auto\"}}}"
  done
  sleep 0.25
done
wait "$top_pid"
sed 's/^/   /' "$WORK/top.out"
echo "   (live and refreshed in place: $BUILD/tools/object_map_top; keys / filter, s sort, f freeze, q quit)"
