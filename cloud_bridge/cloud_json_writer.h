// cloud_json_writer.h - the cloud report document written straight into a
// reused buffer, byte for byte as json-c's spaced serialisation of the same
// document would write it, without building the document as a tree first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <json-c/json.h>

namespace cloud_json {

// A text that grows as it is written and keeps its memory for the next
// message. An allocation failure marks it failed; later writes do nothing.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;
    ~TextBuffer();

    void clear()
    {
        size_ = 0;
        failed_ = false;
        repaired_ = false;
    }
    void append(const char *text, size_t n)
    {
        if (n > capacity_ - size_ && !grow(n))
            return;
        memcpy(data_ + size_, text, n);
        size_ += n;
    }
    // The n bytes written at `from` once more, at the end: a text escaped
    // once can be repeated without escaping it again.
    void append_again(size_t from, size_t n)
    {
        if (from > size_ || n > size_ - from || (n > capacity_ - size_ && !grow(n)))
            return;
        memcpy(data_ + size_, data_ + from, n);
        size_ += n;
    }
    template <size_t N> void append_literal(const char (&text)[N]) { append(text, N - 1); }
    void append_char(char c) { append(&c, 1); }

    void mark_failed() { failed_ = true; }
    void note_repair() { repaired_ = true; }
    // Some text written since clear() was not UTF-8 and got U+FFFD.
    bool repaired() const { return repaired_; }
    // NUL-terminated text of size() bytes; null after an allocation failure.
    const char *c_str();
    size_t size() const { return size_; }
    bool failed() const { return failed_; }
    // Gives the memory back when a large message made it grow past `limit`.
    void release_above(size_t limit);

private:
    bool grow(size_t more);

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
    bool repaired_ = false;
};

// Any JSON value as json-c's spaced form writes it, in a form every strict
// reader takes: a floating value without a JSON form (NaN, infinity, a
// number that overflowed to infinity) is written as null, and each byte of a
// text or key that is not UTF-8 as U+FFFD.
void append_spaced_value(TextBuffer &out, json_object *value);

// Whether the n bytes are well-formed UTF-8.
bool is_utf8(const char *text, size_t n);

// A JSON string: the bytes between quotes with json-c's escapes, U+FFFD
// for each byte that is not UTF-8.
void append_string(TextBuffer &out, const char *text, size_t len);

// The cloud report document:
//   { "mi": 1, "timestamp": 1700000000, "device_key": "D001", "data_type": "json",
//     "data": [ { "name": "T", "id": "T", "value": 215 } ] }
// (on one line), members in this order.
class ReportWriter {
public:
    void begin(int32_t mi, int64_t timestamp, const char *device_key);
    void add_data(const char *tag_name, json_object *value);
    // The finished document; null when memory ran out while writing it.
    const char *finish();
    size_t size() const { return text_.size(); }
    // Some tag name, text or key in the document was not UTF-8.
    bool repaired() const { return text_.repaired(); }
    // After publication: a buffer grown by an unusually large message is
    // not kept for the life of the process.
    void release_large_buffer() { text_.release_above(kKeptCapacity); }

private:
    static constexpr size_t kKeptCapacity = 64 * 1024;
    TextBuffer text_;
    bool has_data_ = false;
};

} // namespace cloud_json
