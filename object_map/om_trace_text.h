// om_trace_text.h - the trace lines the library writes to standard output on
// every pass, put together without printf: each expression writes two or
// three of them, and parsing a format string per line was a tenth of a pass.
// The text is the same byte for byte as the printf forms they replace.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Text collected for standard output and written with one call.
class OmTraceText {
public:
    OmTraceText() = default;
    OmTraceText(const OmTraceText &) = delete;
    OmTraceText &operator=(const OmTraceText &) = delete;
    ~OmTraceText() { flush(); }

    OmTraceText &put(const char *text) { return put(text, strlen(text)); }
    OmTraceText &put(const char *text, size_t len)
    {
        if (len > sizeof buf_ - used_) {
            flush();
            if (len > sizeof buf_) {
                fwrite(text, 1, len, stdout);
                return *this;
            }
        }
        memcpy(buf_ + used_, text, len);
        used_ += len;
        return *this;
    }
    void flush()
    {
        if (used_)
            fwrite(buf_, 1, used_, stdout);
        used_ = 0;
    }

private:
    char buf_[512];
    size_t used_ = 0;
};

// d in printf's "%f" form (six decimals) into out, which holds at least 32
// bytes; the length, or 0 where the quick way cannot be sure of printf's
// rounding (|d| of 1e8 or more, not finite, or d * 1e6 too near a half),
// and the caller asks printf.
inline size_t om_fixed6(double d, char *out)
{
    if (!std::isfinite(d) || std::fabs(d) >= 1e8)
        return 0;
    const double scaled = std::fabs(d) * 1e6;  // below 1e14: integers are exact
    const double whole = std::floor(scaled);
    const double frac = scaled - whole;
    // The product is within half an ulp (at most 1/128 here) of the exact
    // one: only a fraction that close to one half could round the other way.
    if (std::fabs(frac - 0.5) <= 1.0 / 64)
        return 0;
    const uint64_t units = static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
    char digits[24];
    size_t n = 0;
    uint64_t v = units;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < 7)  // at least one digit before the point
        digits[n++] = '0';
    size_t len = 0;
    if (std::signbit(d))
        out[len++] = '-';
    while (n > 6)
        out[len++] = digits[--n];
    out[len++] = '.';
    while (n > 0)
        out[len++] = digits[--n];
    out[len] = '\0';
    return len;
}
