// fuzz_support.h - what every fuzz target shares: a private scratch
// directory, quiet standard output, and checks on what the code under test
// hands to the outside (log records, published payloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Aborts with the message: a fuzz finding that the sanitizers would not see.
[[noreturn]] void fail(const char *what, const std::string &detail);

} // namespace fuzz
