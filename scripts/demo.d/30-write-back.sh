# 30-write-back.sh - parameter writes and service calls (sourced by scripts/demo).
#
# Uses the host that 20-object-map.sh left running: sends it a write, a
# service call and a service read on $HOST_IN and shows the messages that
# reach the bus for PUMP01 and the host's answers.

# send_command LABEL COMMAND: gives the host one command and shows what came
# back on the bus for PUMP01, and the host's result line.
send_command() {
  local label=$1 command=$2 before answers
  before=$(wc -l < "$BUS_LOG")
  answers=$(grep -c -- ' -> ' "$HOST_OUT" || true)
  echo "$command" > "$HOST_IN"
  for _ in $(seq 50); do
    [ "$(grep -c -- ' -> ' "$HOST_OUT" || true)" -gt "$answers" ] && break
    sleep 0.1
  done
  sleep 0.2 # the message travels on through the broker
  echo "-- $label"
  echo "   host> $command"
  echo "   host: $(grep -- ' -> ' "$HOST_OUT" | tail -n 1)"
  show_bus_since "$before" | grep "/PUMP01/" | grep -v property_ | sed 's/^/   bus:  /' || true
}

echo "== write-back: speed_sp of service \"control\" is D100 on the device, scaled k 2, b 10"
send_command "a write: speed_sp 30 goes out as D100 (30 - 10) / 2 = 10" \
  'write PUMP01 control 7 {"speed_sp":30}'
send_command "a service call (control has direction 0): the param goes along unchanged" \
  'call PUMP01 control 8 {"mode":1}'
send_command "the same operation on status (direction 1) is a service read, without param" \
  'call PUMP01 status 9 {"mode":1}'
send_command "a write of an unknown point fails as a whole: nothing is sent (on purpose; the library logs why, process_data:326 among the log records below)" \
  'write PUMP01 control 10 {"speed_sp":30,"nope":1}'
