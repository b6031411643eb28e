// fuzz_support.h - what every fuzz target shares: a private scratch
// directory, quiet standard output, the raw-data bus message of one input,
// strict parsing, and checks on what the code under test hands to the
// outside (log records, published payloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json-c/json.h>

#include "ipc_helper.h"

namespace fuzz {

// A directory of this process under /tmp, removed at exit.
const std::string &scratch_dir();

// Replaces `path` with exactly these bytes; aborts when it cannot.
void write_file(const std::string &path, const uint8_t *data, size_t size);
void write_file(const std::string &path, const std::string &text);

// The libraries print progress lines unconditionally; fuzzing discards them.
void silence_stdout();

// Aborts (a fuzz finding) unless `payload` of `len` bytes is one strictly
// valid JSON object: what every peer on the bus and the cloud expects.
void require_json_object(const char *what, const char *payload, int len);

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The text up to its first NUL parsed strictly, as the deliverables read a
// bus payload; null when it is no JSON.
JsonPtr parse_strict(const char *text);

// One fuzz input as the bus hands it over: a NUL-terminated payload on this
// gateway's raw-data topic of device D001, service env.
class RawDataMessage {
public:
    RawDataMessage(const uint8_t *data, size_t size);
    RawDataMessage(const RawDataMessage &) = delete;
    RawDataMessage &operator=(const RawDataMessage &) = delete;

    ipc_message *get() { return &msg_; }
    const std::string &payload() const { return payload_; }

private:
    std::string payload_;
    char topic_[40] = "ipc/GW0001/D001/env/property_raw_data";
    ipc_message msg_{};
};

// Aborts with the message: a fuzz finding that the sanitizers would not see.
[[noreturn]] void fail(const char *what, const std::string &detail);

} // namespace fuzz
