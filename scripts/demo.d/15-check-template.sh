# 15-check-template.sh - the demo's sample template, checked before anything
# runs (sourced by scripts/demo).
#
# Writes the sample template and bindings into $CONFIG_DIR (20-object-map.sh
# starts the host on them), runs object_map_check on both, and replays one raw
# message through the library without a bus to show what it would publish.

cat > "$CONFIG_DIR/objects_cfg.json" <<'EOF'
{"objects_cfg":[{"object_id":"PUMP_V1","name":"pump","services_cfg":[
  {"identifier":"status","report_period":60000,"output_data":[
    {"id":"temperature","desc":"T_RAW","k":0.1,"b":-40,"data_type":"float","report_type":0},
    {"id":"running","desc":"RUN","data_type":"bool","report_type":2},
    {"id":"pressure","desc":"P","data_type":"float","report_type":2,"threashold":0},
    {"id":"overheat","desc":"bit.band(STATUS or 0, 4) ~= 0","data_type":"bool","report_type":2},
    {"id":"level","desc":"LEVEL","data_type":"int32","report_type":3,"threashold":50},
    {"id":"mode","desc":"MODE","data_type":"string","report_type":1}]},
  {"identifier":"control","direction":0,"output_data":[
    {"id":"speed_sp","desc":"D100","k":2,"b":10,"data_type":"float","report_type":1}]}]}]}
EOF
cat > "$CONFIG_DIR/devices_cfg.json" <<'EOF'
{"devices_cfg":[{"sn":"PUMP01","template_id":"PUMP_V1"},{"sn":"PROBE","template_id":"PUMP_V1"}]}
EOF

echo "== template check: object_map_check $CONFIG_DIR/objects_cfg.json $CONFIG_DIR/devices_cfg.json --strict"
if ! "$BUILD/tools/object_map_check" "$CONFIG_DIR/objects_cfg.json" "$CONFIG_DIR/devices_cfg.json" --strict \
    > "$WORK/check.out"; then
  sed 's/^/   /' "$WORK/check.out"
  echo "the sample template does not pass the checker"
  exit 1
fi
sed 's/^/   /' "$WORK/check.out"

echo "-- what the library would publish for one raw message (object_map_check --raw, no bus)"
echo '{"sn":"PUMP01","sid":"status","tid":"PUMP_V1","tags":{"T_RAW":{"val":650},"RUN":{"val":true},"P":{"val":2.0},"STATUS":{"val":0},"LEVEL":{"val":40},"MODE":{"val":"auto"}}}' \
  > "$WORK/check-raw.txt"
"$BUILD/tools/object_map_check" "$CONFIG_DIR/objects_cfg.json" --raw "$WORK/check-raw.txt" 2>/dev/null \
  | sed 's/^/   /'
