// bus_client.h - a real bus client inside the test process: it subscribes
// through the platform's IPC session and keeps every message it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_helper.h"

// What it receives, in order, as "topic payload" lines.
class BusClient {
public:
    BusClient(const std::string &name, const std::string &filter)
    {
        session_ = ipc_session_new(name.c_str(), this, 0);
        if (!session_)
            return;
        ipc_session_set_callbacks(session_, on_message, nullptr);
        ipc_session_subscribe(session_, filter.c_str());
        ipc_session_start(session_);
    }
    ~BusClient()
    {
        if (session_)
            ipc_session_free(session_);
    }
    BusClient(const BusClient &) = delete;
    BusClient &operator=(const BusClient &) = delete;

    bool ok() const { return session_ != nullptr; }
    void publish(const std::string &topic, const std::string &payload)
    {
        ASSERT_EQ(ipc_session_publish(session_, topic.c_str(), payload.data(), static_cast<int>(payload.size())),
                  0);
    }
    // "topic payload" lines received so far whose topic contains `part`.
    std::vector<std::string> lines(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const std::string &l : received_)
            if (l.substr(0, l.find(' ')).find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }

private:
    static int on_message(void *self, ipc_message *msg)
    {
        auto *client = static_cast<BusClient *>(self);
        std::lock_guard<std::mutex> lock(client->mutex_);
        client->received_.push_back(std::string(msg->topic, static_cast<size_t>(msg->topic_len)) + " " +
                                    std::string(msg->payload, static_cast<size_t>(msg->payload_len)));
        return 1;
    }
    ipc_session *session_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> received_;
};
