// fake_cloud_link.cpp - a mosq_client::Client without libmosquitto or a
// broker: the members the outbox calls, defined for a test binary that links
// this file instead of the real client.
#include "fake_cloud_link.h"

#include <chrono>

#include "mosq_client.h"

namespace {
// Publishing through a Client ends in a list in memory: the call goes by way of this pointer to
// the FakeCloudLink constructed last, which numbers the message, stores it under its mutex and
// wakes waiters. Tests then wait for, copy or take what was stored. The pointer itself is not
// guarded by the mutex, so a link must exist before publishing starts and outlast it.
FakeCloudLink *live_link = nullptr;
}

namespace mosq_client {

Client::Client(const Settings &settings) : settings_(settings) {}

Client::~Client() = default;

Client *Client::create(Settings &settings) { return new Client(settings); }

int Client::publish(const char *topic, const void *payload, int len, int *mid, bool *refused)
{
    // Cleared before the checks, so a -1 from here is not taken for a refusal.
    if (refused)
        *refused = false;
    if (!live_link || !topic || len < 0 || (len > 0 && !payload))
        return -1;
    return live_link->on_publish(topic, payload, len, mid);
}

void Client::write_queued() {}

}  // namespace mosq_client

FakeCloudLink::FakeCloudLink()
{
    mosq_client::Settings settings;
    settings.client_id = "fake";
    client_.reset(mosq_client::Client::create(settings));
    live_link = this;
}

FakeCloudLink::~FakeCloudLink() { live_link = nullptr; }

int FakeCloudLink::on_publish(const char *topic, const void *payload, int len, int *mid)
{
    std::lock_guard<std::mutex> lock(mu_);
    // MQTT's message ids: 1 to 65535, then round again.
    next_mid_ = next_mid_ % 65535 + 1;
    handed_.push_back(HandedOver{next_mid_, topic,
                                 std::string(static_cast<const char *>(payload), static_cast<size_t>(len))});
    if (mid)
        *mid = next_mid_;
    cv_.notify_all();
    return 0;
}

std::vector<HandedOver> FakeCloudLink::handed() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return handed_;
}

bool FakeCloudLink::wait_handed(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // The count includes messages already taken, back to the last forget().
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return handed_.size() >= n; });
}

std::vector<HandedOver> FakeCloudLink::take_unacknowledged()
{
    std::lock_guard<std::mutex> lock(mu_);
    // With five stored and three returned earlier, this yields the last two; handed_ keeps all
    // five.
    std::vector<HandedOver> out(handed_.begin() + static_cast<std::ptrdiff_t>(returned_upto_), handed_.end());
    returned_upto_ = handed_.size();
    return out;
}

void FakeCloudLink::forget()
{
    std::lock_guard<std::mutex> lock(mu_);
    handed_.clear();
    // Must fall back together with the list, or the next take would start beyond its end. Message
    // ids run on.
    returned_upto_ = 0;
}
