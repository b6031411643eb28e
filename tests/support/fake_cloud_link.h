// fake_cloud_link.h - the network under the cloud session's outbox, played by
// the test: a test binary linked with fake_cloud_link.cpp (instead of the
// libmosquitto client) gets a mosq_client::Client whose publish() records
// what the outbox hands over. The test then acknowledges what it chooses by
// calling the outbox's on_published, as the network thread would.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mosq_client {
class Client;
}

struct HandedOver {
    int mid;
    std::string topic;
    std::string payload;
};

// One at a time per process: the fake client reports to the live one.
class FakeCloudLink {
public:
    FakeCloudLink();
    ~FakeCloudLink();
    FakeCloudLink(const FakeCloudLink &) = delete;
    FakeCloudLink &operator=(const FakeCloudLink &) = delete;

    // The client to give the outbox; owned by this link.
    mosq_client::Client *client() const { return client_.get(); }

    // Everything handed over so far, in the order the outbox handed it.
    std::vector<HandedOver> handed() const;
    // Waits (at most timeout_ms) until at least n were handed over.
    bool wait_handed(size_t n, int timeout_ms) const;
    // Handed over and not yet returned by take_unacknowledged: what the test
    // still has to acknowledge, oldest first.
    std::vector<HandedOver> take_unacknowledged();
    // Forgets everything handed over (between the cases of a table).
    void forget();

    // Called by the fake client (the outbox's thread, under its lock).
    int on_publish(const char *topic, const void *payload, int len, int *mid);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<HandedOver> handed_;
    size_t returned_upto_ = 0;
    int next_mid_ = 0;
    std::unique_ptr<mosq_client::Client> client_;
};
