// publish_capture.h - stands in for the session library's publish in a test
// of the bridge's message handler: every payload handed to the cloud
// session is kept in `published`, in order. Include it in one source file of
// a test program (it defines the C function).
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <vector>

#include "mqtt_session.h"

namespace {

std::vector<std::string> published;
mqtt_session *const kCloudSession = reinterpret_cast<mqtt_session *>(0x1000);

} // namespace

// The payload must be a C string of `len` bytes: the bridge hands texts on.
extern "C" int mqtt_session_publish(mqtt_session *, const char *, const char *payload, int len)
{
    EXPECT_EQ(strlen(payload), static_cast<size_t>(len)) << "payload does not end at its length";
    published.emplace_back(payload, static_cast<size_t>(len));
    return 0;
}
