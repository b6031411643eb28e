// json_writer.cpp - json-c's plain text form of the library's payloads,
// written directly: the same escapes, number texts and member order.
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace om_json {

// ---- the buffer -------------------------------------------------------------

TextBuffer::~TextBuffer() { free(data_); }

bool TextBuffer::grow(size_t more)
{
    if (failed_)
        return false;
    // Room for the terminator that c_str() adds, too.
    const size_t needed = size_ + more + 1;
    size_t capacity = capacity_ ? capacity_ + 1 : 256;
    while (capacity < needed)
        capacity *= 2;
    char *data = static_cast<char *>(realloc(data_, capacity));
    if (!data) {
        failed_ = true;
        return false;
    }
    data_ = data;
    capacity_ = capacity - 1;
    return true;
}

const char *TextBuffer::c_str()
{
    if (failed_ || (!data_ && !grow(0)))
        return nullptr;
    data_[size_] = '\0';
    return data_;
}

void TextBuffer::splice(size_t at, size_t old_len, const char *text, size_t n)
{
    if (n > old_len && n - old_len > capacity_ - size_ && !grow(n - old_len))
        return;
    memmove(data_ + at + n, data_ + at + old_len, size_ - at - old_len);
    memcpy(data_ + at, text, n);
    size_ = size_ - old_len + n;
}

void TextBuffer::release_above(size_t limit)
{
    if (capacity_ <= limit)
        return;
    free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

// ---- values -----------------------------------------------------------------

namespace {

// json-c's escapes: the two-letter ones, "\/" for the slash, and \u00xx with
// lower-case hex digits for the other control characters. 0 = copied as is.
struct EscapeTable {
    char code[256] = {};
    constexpr void set(char c, char escape) { code[static_cast<unsigned char>(c)] = escape; }
    constexpr EscapeTable()
    {
        for (int c = 0; c < 0x20; c++)
            code[c] = 'u';
        set('\b', 'b');
        set('\t', 't');
        set('\n', 'n');
        set('\f', 'f');
        set('\r', 'r');
        set('"', '"');
        set('\\', '\\');
        set('/', '/');
    }
};
constexpr EscapeTable kEscape;
constexpr char kHexDigits[] = "0123456789abcdef";

// "%g" through printf in the "C" locale, for the values the fast path
// leaves to it. The process's locale stays as the host set it.
void append_g_printf(TextBuffer &out, double d)
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const locale_t previous = c_locale ? uselocale(c_locale) : static_cast<locale_t>(0);
    char text[32];
    const int n = snprintf(text, sizeof text, "%g", d);
    if (c_locale)
        uselocale(previous);
    if (n > 0)
        out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

constexpr double kPowersOf10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// |d| scaled by 10^power with one rounding: every power up to 22 is exact.
bool scale_exactly(double d, int power, double *scaled)
{
    if (power > 22 || power < -22)
        return false;
    *scaled = power >= 0 ? d * kPowersOf10[power] : d / kPowersOf10[-power];
    return true;
}

// The six significant digits of |d| and its decimal exponent after rounding,
// as printf's "%g" rounds them; false when the rounding is too close to call
// in double arithmetic (or |d| is out of the range handled), and printf
// must decide.
bool six_digits(double magnitude, uint32_t *digits, int *exponent)
{
    int e = static_cast<int>(std::floor(std::log10(magnitude)));
    double scaled;
    if (!scale_exactly(magnitude, 5 - e, &scaled))
        return false;
    // log10 may be one off next to a power of ten.
    if (scaled < 100000.0)
        e--;
    else if (scaled >= 1000000.0)
        e++;
    if ((scaled < 100000.0 || scaled >= 1000000.0) && !scale_exactly(magnitude, 5 - e, &scaled))
        return false;
    // One rounding error in `scaled` is far below this margin, so a fraction
    // outside it rounds the same way as the exact binary value does.
    const double fraction = scaled - std::floor(scaled);
    if (std::fabs(fraction - 0.5) < 1e-6)
        return false;
    uint32_t n = static_cast<uint32_t>(std::floor(scaled + 0.5));
    if (n >= 1000000) { // 999999.5 and above round up to the next power of ten
        n = 100000;
        e++;
    }
    if (n < 100000)
        return false;
    *digits = n;
    *exponent = e;
    return true;
}

} // namespace

void append_g(TextBuffer &out, double d)
{
    uint32_t digits;
    int exponent;
    if (!std::isfinite(d) || d == 0.0 || !six_digits(std::fabs(d), &digits, &exponent)) {
        append_g_printf(out, d);
        return;
    }
    char text[24];
    size_t n = 0;
    if (std::signbit(d))
        text[n++] = '-';
    char six[6];
    for (int k = 5; k >= 0; k--) {
        six[k] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    int significant = 6; // trailing zeros are dropped, as "%g" does
    while (significant > 1 && six[significant - 1] == '0')
        significant--;
    if (exponent >= -4 && exponent < 6) { // fixed notation
        if (exponent >= 0) {
            for (int k = 0; k <= exponent; k++)
                text[n++] = six[k];
            if (significant > exponent + 1) {
                text[n++] = '.';
                for (int k = exponent + 1; k < significant; k++)
                    text[n++] = six[k];
            }
        } else {
            text[n++] = '0';
            text[n++] = '.';
            for (int k = -1; k > exponent; k--)
                text[n++] = '0';
            for (int k = 0; k < significant; k++)
                text[n++] = six[k];
        }
    } else { // exponent notation: d.ddddde+XX, at least two exponent digits
        text[n++] = six[0];
        if (significant > 1) {
            text[n++] = '.';
            for (int k = 1; k < significant; k++)
                text[n++] = six[k];
        }
        text[n++] = 'e';
        text[n++] = exponent < 0 ? '-' : '+';
        const int x = exponent < 0 ? -exponent : exponent;
        if (x >= 100)
            text[n++] = static_cast<char>('0' + x / 100);
        text[n++] = static_cast<char>('0' + x / 10 % 10);
        text[n++] = static_cast<char>('0' + x % 10);
    }
    out.append(text, n);
}

void append_int64(TextBuffer &out, int64_t v)
{
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.append(text, static_cast<size_t>(r.ptr - text));
}

void append_string(TextBuffer &out, const char *text, size_t len)
{
    out.append_char('"');
    size_t run = 0; // start of the bytes not yet copied
    for (size_t i = 0; i < len; i++) {
        const char code = kEscape.code[static_cast<unsigned char>(text[i])];
        if (!code)
            continue;
        out.append(text + run, i - run);
        run = i + 1;
        if (code == 'u') {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
            out.append(escape, sizeof escape);
        } else {
            const char escape[2] = {'\\', code};
            out.append(escape, sizeof escape);
        }
    }
    out.append(text + run, len - run);
    out.append_char('"');
}

void append_value_object(TextBuffer &out, const ReportValue &value)
{
    switch (value.kind) {
    case ReportValue::kBoolean:
        if (value.b)
            out.append_literal("{\"v\":true}");
        else
            out.append_literal("{\"v\":false}");
        return;
    case ReportValue::kInteger:
        out.append_literal("{\"v\":");
        append_int64(out, value.i);
        break;
    case ReportValue::kFloating:
        if (!std::isfinite(value.d)) { // "%g" would give inf or nan: no JSON form
            out.append_literal("{}");
            return;
        }
        out.append_literal("{\"v\":");
        append_g(out, value.d);
        break;
    case ReportValue::kString:
        if (!value.s) {
            out.append_literal("{}");
            return;
        }
        out.append_literal("{\"v\":");
        append_string(out, value.s, strlen(value.s));
        break;
    default:
        out.append_literal("{}");
        return;
    }
    out.append_char('}');
}

// ---- the payload ------------------------------------------------------------

namespace {

uint32_t id_hash(const char *id)
{
    uint32_t h = 2166136261u; // FNV-1a
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(id); *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

} // namespace

void PayloadWriter::begin(int64_t ts, const char *service, const char *sn)
{
    text_.clear();
    members_.clear();
    hash_bits_ = 0;
    text_.append_literal("{\"ts\":");
    append_int64(text_, ts);
    text_.append_literal(",\"id\":");
    append_string(text_, service, strlen(service));
    text_.append_literal(",\"sn\":");
    append_string(text_, sn, strlen(sn));
    text_.append_literal(",\"t\":{");
}

PayloadWriter::Member *PayloadWriter::find(const char *id, uint32_t hash)
{
    if (!(hash_bits_ & (uint64_t{1} << (hash & 63))))
        return nullptr;
    for (Member &m : members_)
        if (m.hash == hash && strcmp(m.id, id) == 0)
            return &m;
    return nullptr;
}

void PayloadWriter::add_member(const char *id, const char *value_object, size_t len)
{
    const uint32_t hash = id_hash(id);
    if (Member *earlier = find(id, hash)) {
        const size_t at = earlier->value_at, old_len = earlier->value_len;
        text_.splice(at, old_len, value_object, len);
        earlier->value_len = len;
        for (Member &m : members_)
            if (m.value_at > at)
                m.value_at = m.value_at - old_len + len;
        return;
    }
    if (!members_.empty())
        text_.append_char(',');
    append_string(text_, id, strlen(id));
    text_.append_char(':');
    members_.push_back({id, hash, text_.size(), len});
    hash_bits_ |= uint64_t{1} << (hash & 63);
    text_.append(value_object, len);
}

const char *PayloadWriter::finish()
{
    text_.append_literal("}}");
    return text_.c_str();
}

} // namespace om_json
