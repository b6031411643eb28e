// json_writer.h - the report and object-data payloads written straight into
// a reused buffer, byte for byte as json-c's plain serialisation of the same
// tree (JSON_C_TO_STRING_NOZERO, floating values with their "%g" text)
// would write them, without building the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace om_json {

// A text that grows as it is written and keeps its memory for the next
// pass. An allocation failure marks it failed; later writes do nothing.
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
    }
    void append(const char *text, size_t n)
    {
        if (n > capacity_ - size_ && !grow(n))
            return;
        memcpy(data_ + size_, text, n);
        size_ += n;
    }
    template <size_t N> void append_literal(const char (&text)[N]) { append(text, N - 1); }
    void append_char(char c) { append(&c, 1); }
    // Replaces the bytes [at, at + old_len) with `text`.
    void splice(size_t at, size_t old_len, const char *text, size_t n);

    const char *data() const { return data_; }
    // The text of size() bytes with a NUL after it: readers that stop at the
    // NUL must not run into what an earlier, longer text left behind. Null
    // after an allocation failure.
    const char *c_str();
    size_t size() const { return size_; }
    bool failed() const { return failed_; }
    // Gives the memory back when an unusually large pass made it grow past
    // `limit`.
    void release_above(size_t limit);

private:
    bool grow(size_t more);

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

// An output's value in the form the payloads carry it, as the report step
// chose it from the cell and the output's data type.
struct ReportValue {
    enum Kind { kNone, kBoolean, kInteger, kFloating, kString };
    Kind kind = kNone;
    bool b = false;
    int64_t i = 0;
    double d = 0;
    const char *s = nullptr;
};

// A JSON string with json-c's escapes.
void append_string(TextBuffer &out, const char *text, size_t len);
void append_int64(TextBuffer &out, int64_t v);
// printf's "%g" text as the "C" locale writes it, whatever the process's
// locale.
void append_g(TextBuffer &out, double d);
// The value object: {"v":...}, or {} for a value without a JSON form.
void append_value_object(TextBuffer &out, const ReportValue &value);

// One payload: {"ts":...,"id":"...","sn":"...","t":{"<id>":<value object>,...}}.
class PayloadWriter {
public:
    void begin(int64_t ts, const char *service, const char *sn);
    // A member of "t". A second member with an id already written replaces
    // the first one's value where it stands, as json-c's object does.
    void add_member(const char *id, const char *value_object, size_t len);
    // The finished text of size() bytes, NUL-terminated (the terminator is
    // not counted); null when memory ran out while writing it.
    const char *finish();
    size_t size() const { return text_.size(); }
    void release_large_buffer() { text_.release_above(kKeptCapacity); }

private:
    struct Member {
        const char *id;
        uint32_t hash;
        size_t value_at;
        size_t value_len;
    };
    static constexpr size_t kKeptCapacity = 64 * 1024;
    Member *find(const char *id, uint32_t hash);

    TextBuffer text_;
    std::vector<Member> members_;
    uint64_t hash_bits_ = 0; // one bit per member hash: most lookups end here
};

} // namespace om_json
