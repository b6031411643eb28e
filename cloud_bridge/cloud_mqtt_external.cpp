// cloud_mqtt_external.cpp - the session to the cloud broker: checks that the
// cloud is configured, creates and starts the session, logs what it reports.
#include "cloud_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bridge_log.h"
#include "utils.h"

namespace {

constexpr const char *kUnit = "cloud_mqtt_external";
constexpr int kLineConfigInvalid = 47;
constexpr int kLineCloudMessage = 73;
constexpr int kLineConnecting = 82;
constexpr int kLineConnected = 85;
constexpr int kLineWrongState = 90;

struct FreeText {
    void operator()(char *p) const { free(p); }
};
// The password copy is wiped before it goes back to the heap.
struct WipeAndFreeText {
    void operator()(char *p) const
    {
        explicit_bzero(p, strlen(p));
        free(p);
    }
};
using OptionText = std::unique_ptr<char, FreeText>;
using SecretText = std::unique_ptr<char, WipeAndFreeText>;

// All four options are read even when one is missing. Only their presence
// is checked: the session library takes the values from the configuration
// itself, so none of them is kept or handed on.
bool cloud_config_complete()
{
    OptionText server(uci_read_config_string("plc.third_mqtt.mqttserver"));
    OptionText port(uci_read_config_string("plc.third_mqtt.mqttport"));
    OptionText user(uci_read_config_string("plc.third_mqtt.mqttusername"));
    SecretText password(uci_read_config_string("plc.third_mqtt.mqttpassword"));
    return server && port && user && password;
}

} // namespace

extern "C" int cloud_conn_external_mqtt_init(cloud_conn *conn)
{
    if (!cloud_config_complete()) {
        bridge_log(LOG_ERR, kUnit, kLineConfigInvalid, "config invalid");
        return -1;
    }

    char client_id[128] = {0}; // a longer serial is cut to 127 characters
    snprintf(client_id, sizeof client_id, "quorv_%s", conn->board_sn);

    mqtt_session *session = mqtt_session_new(client_id, conn);
    if (!session)
        return -1;
    // The bus handler already runs on another thread and reads this field.
    __atomic_store_n(&conn->mqtt, session, __ATOMIC_RELEASE);
    mqtt_session_set_callbacks(session, recv_cloud_mqtt_msg, cloud_mqtt_state_change);
    mqtt_session_start(session);
    return 0;
}

extern "C" int recv_cloud_mqtt_msg(void *, mqtt_message *msg)
{
    bridge_log(LOG_DEBUG, kUnit, kLineCloudMessage, "rcv mqtt msg from quorvel, topic:%s payload:%s",
               msg->topic, msg->payload);
    return 0;
}

extern "C" int cloud_mqtt_state_change(void *, int state)
{
    switch (state) {
    case MQTT_SESSION_CONNECTING:
        bridge_log(LOG_DEBUG, kUnit, kLineConnecting, "connecting");
        break;
    case MQTT_SESSION_CONNECTED:
        bridge_log(LOG_DEBUG, kUnit, kLineConnected, "QUOR MQTT CONNECTED");
        break;
    case MQTT_SESSION_DISCONNECTED:
        break; // not reported
    default:
        bridge_log(LOG_ERR, kUnit, kLineWrongState, "wrong mqtt state:%d", state);
        break;
    }
    return 0;
}
