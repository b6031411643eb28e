// e2e_write_back.cpp - the example host's write and call commands on a real
// bus: a libmosquitto subscriber of the test sees the exact "write_data",
// "service_call" and "service_read" messages.
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "broker.h"
#include "child_process.h"
#include "host_fixture.h"
#include "target_program.h"

namespace {

const char *kBoardSn = "GWWB";

// The three ctrl outputs cover the kinds of write target: scaled, plain copy, and an expression
// that names no single raw tag. env has no "direction", and the test expects calls on it to go out
// as service_read rather than service_call.
const char *kTemplates = R"({"objects_cfg":[{"object_id":"T1","services_cfg":[
  {"identifier":"ctrl","direction":0,"output_data":[
    {"id":"speed_sp","desc":"D100","k":2,"b":10},
    {"id":"mode","desc":"M1"},
    {"id":"total","desc":"D100+1"}]},
  {"identifier":"env","output_data":[{"id":"temp","desc":"T_RAW"}]}]}]})";

const char *kBindings = R"({"devices_cfg":[{"sn":"D001","template_id":"T1"},{"sn":"PROBE","template_id":"T1"}]})";

// Every message on the gateway's topics, as "topic payload".
class BusWatcher {
public:
    ~BusWatcher()
    {
        // The disconnect lets the network thread finish, and loop_stop without force then joins
        // it; without the disconnect that join could wait forever. Only after it can the client
        // and the members its callbacks use be destroyed.
        if (mosq_) {
            mosquitto_disconnect(mosq_);
            mosquitto_loop_stop(mosq_, false);
            mosquitto_destroy(mosq_);
        }
    }

    bool start(int port, const std::string &filter)
    {
        // `this` is handed to the callbacks as their user pointer, because lambdas passed to a C
        // interface cannot capture. The object must therefore stay at its address while the client
        // exists.
        mosq_ = mosquitto_new(nullptr, true, this);
        if (!mosq_)
            return false;
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            std::lock_guard<std::mutex> lock(static_cast<BusWatcher *>(self)->mu_);
            static_cast<BusWatcher *>(self)->subscribed_ = true;
        });
        // Runs on the network thread, hence the lock. The payload is not zero-terminated, so its
        // length is taken from the message.
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *w = static_cast<BusWatcher *>(self);
            std::lock_guard<std::mutex> lock(w->mu_);
            w->lines_.push_back(std::string(m->topic) + " " +
                                std::string(static_cast<const char *>(m->payload),
                                            static_cast<size_t>(m->payloadlen)));
        });
        // The callbacks are already set at this point, so the acknowledgement of the subscription
        // cannot slip past. The function returns true only once it has arrived, not merely when
        // the request was sent.
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
            return false;
        return wait_until([&] {
            std::lock_guard<std::mutex> lock(mu_);
            return subscribed_;
        });
    }

    void publish(const std::string &topic, const std::string &payload)
    {
        // Sent with QoS 1 and not retained. The watcher's own filter covers these topics too, so
        // its messages also turn up in lines_.
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          false);
    }

    // The lines whose text holds `part`.
    std::vector<std::string> lines_with(const std::string &part)
    {
        // Returns copies made under the lock, so the caller can use them while the network thread
        // goes on appending.
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const std::string &line : lines_)
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

private:
    mosquitto *mosq_ = nullptr;
    // Guards subscribed_ and lines_, which the network thread writes and the test thread reads.
    std::mutex mu_;
    bool subscribed_ = false;
    std::vector<std::string> lines_;
};

class HostWriteBack : public HostOnBusTest {
protected:
    HostWriteBack() : HostOnBusTest(kTemplates, kBindings, kBoardSn) {}

    // Starts the host and waits until its session takes raw data: a probe
    // device's raw data comes back as object data.
    void start_host()
    {
        // The watcher subscribes before the host starts, so that no message of the host is missed.
        // A failed ASSERT here returns to the test body, which then continues.
        ASSERT_TRUE(watcher_.start(bus.port(), std::string("ipc/") + kBoardSn + "/#"));
        ASSERT_TRUE(host_.start(target_program("host/object_map_host"), host_out_, true));
        const std::string gw = kBoardSn;
        const bool live = probe_until(
            [&] {
                watcher_.publish("ipc/" + gw + "/PROBE/env/property_raw_data",
                                 R"({"sn":"PROBE","sid":"env","tid":"T1","tags":{}})");
            },
            [&] { return !watcher_.lines_with("/PROBE/env/property_obj_data").empty(); });
        ASSERT_TRUE(live) << "the host never answered raw data";
    }

    BusWatcher watcher_;
};

// The host's output lines that report a command's result.
std::vector<std::string> results_of(const std::string &out)
{
    std::vector<std::string> results;
    std::istringstream in(out);
    // rfind with position 0 is a prefix test; it drops the other lines the host prints, such as
    // the one for each raw message.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("write -> ", 0) == 0 || line.rfind("call -> ", 0) == 0)
            results.push_back(line);
    return results;
}

TEST_F(HostWriteBack, WriteAndCallCommandsReachTheBusExactly)
{
    start_host();
    // speed_sp becomes D100 = (30 - 10) / 2 = 10 and mode goes out unchanged as M1. total is an
    // expression and is left out of the message without failing the write.
    host_.send(R"(write D001 ctrl 7 {"speed_sp":30,"mode":"auto","total":5})");
    host_.send(R"(call D001 ctrl 8 {"mode":1})");
    host_.send(R"(call D001 env 9 {"ignored":true})");
    // One unknown output fails the whole write: the result is -1 and the valid mode value is not
    // sent either.
    host_.send(R"(write D001 ctrl 10 {"mode":"x","nope":1})");
    host_.send(R"(call D001 ctrl 12 null)");
    // Messages of one session arrive in order: once this read is seen, a
    // message of the failed write before it would have been seen too.
    host_.send(R"(call D001 env 11 {})");

    // In the order of the commands, not of their ids: 11 was sent last. The call on env loses its
    // parameters, while a null parameter on ctrl is passed on as null.
    const std::vector<std::string> expected = {
        R"(ipc/GWWB/D001/write_data {"sn":"D001","mi":7,"service":"ctrl","param":{"D100":10,"M1":"auto"}})",
        R"(ipc/GWWB/D001/ctrl/service_call {"sn":"D001","mi":8,"service":"ctrl","param":{"mode":1}})",
        R"(ipc/GWWB/D001/env/service_read {"sn":"D001","mi":9,"service":"env"})",
        R"(ipc/GWWB/D001/ctrl/service_call {"sn":"D001","mi":12,"service":"ctrl","param":null})",
        R"(ipc/GWWB/D001/env/service_read {"sn":"D001","mi":11,"service":"env"})",
    };
    // The result of the wait is ignored on purpose: after a timeout the comparison below fails and
    // prints what did arrive. "/D001/" keeps the probe device's messages out.
    wait_until([&] { return watcher_.lines_with("/D001/").size() >= expected.size(); });
    EXPECT_EQ(watcher_.lines_with("/D001/"), expected);

    // Six results against five messages, since the refused write prints a line but publishes
    // nothing.
    wait_until([&] { return results_of(read_file(host_out_)).size() >= 6; });
    const std::vector<std::string> results = {"write -> 1", "call -> 1", "call -> 1", "write -> -1",
                                              "call -> 1", "call -> 1"};
    EXPECT_EQ(results_of(read_file(host_out_)), results);
    EXPECT_EQ(host_.stop(), 0);
}

} // namespace
