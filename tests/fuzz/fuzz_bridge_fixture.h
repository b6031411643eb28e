// fuzz_bridge_fixture.h - the bridge's context record the message-handler
// fuzzers run against: this gateway's serial and a cloud session of the
// fuzzer's own for the forwarded reports.
#pragma once

#include "cloud_bridge.h"
#include "fuzz_support.h"

namespace fuzz {

mqtt_session *const kFakeCloud = reinterpret_cast<mqtt_session *>(0x2000);

// Also silences standard output, as every fuzzer's set-up does.
inline void init_bridge(cloud_conn &conn)
{
    silence_stdout();
    conn.magic = CLOUD_CONN_MAGIC;
    conn.mqtt = kFakeCloud;
    conn.board_sn = "GW0001";
    conn.timer = -1;
}

} // namespace fuzz
