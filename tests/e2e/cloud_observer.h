// cloud_observer.h - test clients for the store and forward tests: a
// persistent QoS 1 subscriber on the cloud broker (the broker keeps its
// session and queued messages across a restart) and a bus publisher.
#pragma once

#include <cstdlib>
#include <mosquitto.h>
#include <mutex>
#include <string>
#include <vector>

// Collects what a broker delivers and counts what it acknowledges, so that tests can poll for
// both. Each client runs its own libmosquitto network thread, whose callbacks update the members
// under a mutex while the test thread reads them through short locked calls. An observer should
// report subscribed() before traffic starts, because the broker queues nothing for a session that
// has no subscription yet. Deliveries are kept as they come, QoS 1 repeats included.
class CloudObserver {
public:
    CloudObserver(int port, const std::string &filter) : filter_(filter)
    {
        mosquitto_lib_init();
        // A persistent session is found again by its client id, so the id is fixed and clean
        // session is off. Two observers on one broker would push each other out.
        mosq_ = mosquitto_new("spool-test-observer", false, this);
        mosquitto_connect_callback_set(mosq_, &CloudObserver::on_connect);
        mosquitto_subscribe_callback_set(mosq_, &CloudObserver::on_subscribe);
        mosquitto_message_callback_set(mosq_, &CloudObserver::on_message);
        // Retries stay one second apart with no back-off, so a long outage does not delay the
        // return.
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~CloudObserver()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_.size();
    }
    // True once the broker has granted the subscription.
    bool subscribed()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return subscribed_;
    }

private:
    static void on_connect(mosquitto *m, void *self, int rc)
    {
        auto *o = static_cast<CloudObserver *>(self);
        if (rc == 0)
            mosquitto_subscribe(m, nullptr, o->filter_.c_str(), 1);
    }
    static void on_subscribe(mosquitto *, void *self, int, int count, const int *granted)
    {
        auto *o = static_cast<CloudObserver *>(self);
        std::lock_guard<std::mutex> lock(o->mu_);
        // A refused subscription is answered too, with a code other than 1, so the granted QoS is
        // checked. Once true, the flag stays true across reconnects.
        o->subscribed_ = o->subscribed_ || (count == 1 && granted[0] == 1);
    }
    static void on_message(mosquitto *, void *self, const mosquitto_message *msg)
    {
        auto *o = static_cast<CloudObserver *>(self);
        std::lock_guard<std::mutex> lock(o->mu_);
        o->messages_.emplace_back(static_cast<const char *>(msg->payload), msg->payloadlen);
    }

    std::string filter_;
    mosquitto *mosq_ = nullptr;
    std::mutex mu_;
    std::vector<std::string> messages_;
    bool subscribed_ = false;
};

// Publishes at QoS 1 and can wait until the broker acknowledged everything.
class BusPublisher {
public:
    explicit BusPublisher(int port)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        // Zero lifts the limit on unacknowledged messages, so a burst is not held back by the
        // broker's replies.
        mosquitto_max_inflight_messages_set(mosq_, 0);
        mosquitto_publish_callback_set(mosq_, &BusPublisher::on_publish);
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~BusPublisher()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    bool publish(const std::string &topic, const std::string &payload)
    {
        // Counted before the call, so an acknowledgement cannot overtake it. A failed call counts
        // as well: a message that is never sent keeps all_acknowledged() false.
        sent_++;
        return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
    }
    bool all_acknowledged()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return acked_ == sent_;
    }

private:
    static void on_publish(mosquitto *, void *self, int)
    {
        // At QoS 1 this callback runs when the broker's acknowledgement arrives, not when the
        // message is written out.
        auto *p = static_cast<BusPublisher *>(self);
        std::lock_guard<std::mutex> lock(p->mu_);
        p->acked_++;
    }
    mosquitto *mosq_ = nullptr;
    std::mutex mu_;
    size_t sent_ = 0, acked_ = 0;
};

// The number in "timestamp" of a cloud report, -1 when there is none.
inline long long report_timestamp(const std::string &doc)
{
    // The match includes the space after the colon and is 13 characters long; atoll reads from
    // there to the first non-digit, so `"timestamp": 1000,` gives 1000.
    const size_t at = doc.find("\"timestamp\": ");
    return at == std::string::npos ? -1 : atoll(doc.c_str() + at + 13);
}
