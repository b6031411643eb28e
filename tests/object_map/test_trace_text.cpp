// test_trace_text.cpp - the trace lines put together without printf are the
// printf forms byte for byte.
#include "../../object_map/om_trace_text.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string printf_fixed(double d)
{
    char text[512];
    snprintf(text, sizeof text, "%f", d);
    return text;
}

// The quick form where it answers; "" where it leaves the number to printf.
std::string quick_fixed(double d)
{
    char text[40];
    const size_t len = om_fixed6(d, text);
    return len ? std::string(text, len) : std::string();
}

TEST(TraceText, FixedFormMatchesPrintfOrLeavesTheNumberToIt)
{
    struct Case {
        double d;
        const char *quick;  // "" where printf must decide
    };
    const Case cases[] = {
        {2.5, "2.500000"},
        {0.0, "0.000000"},
        {-0.0, "-0.000000"},       // printf keeps the sign of zero
        {-1e-7, "-0.000000"},      // and of what rounds to it
        {1e-7, "0.000000"},
        {0.0000017, "0.000002"},
        {0.0000015, ""},           // a half millionth: printf rounds the exact double
        {12345678.9, "12345678.900000"},
        {99999999.9999996, "100000000.000000"},
        {-90.125, "-90.125000"},
        {1e8, ""},                 // beyond the quick range
        {-1e300, ""},
        {std::numeric_limits<double>::infinity(), ""},
        {std::nan(""), ""},
        {0.0000005, ""},           // too near a half millionth to call
    };
    for (const Case &c : cases) {
        EXPECT_EQ(quick_fixed(c.d), c.quick) << "for " << printf_fixed(c.d);
        if (*c.quick) {
            EXPECT_EQ(quick_fixed(c.d), printf_fixed(c.d));
        }
    }
    // Values of every magnitude the quick form takes, and near-halves: it
    // either agrees with printf or declines.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mantissa(-1, 1);
    std::uniform_int_distribution<int> exponent(-12, 8);
    for (int i = 0; i < 200000; i++) {
        double d = mantissa(rng) * std::pow(10.0, exponent(rng));
        if (i % 4 == 0)
            d = (std::floor(d * 1e6) + 0.5) / 1e6;  // a half millionth, as near as a double gets
        const std::string quick = quick_fixed(d);
        if (!quick.empty()) {
            ASSERT_EQ(quick, printf_fixed(d)) << "for " << d;
        }
    }
}

TEST(TraceText, PiecesAreWrittenInOrderWhateverTheirLength)
{
    const std::string longer(1500, 'x');
    testing::internal::CaptureStdout();
    {
        OmTraceText t;
        t.put("sn:").put(longer.c_str()).put(" service:").put("s\n");
        t.flush();
        t.put("do exp for data :").put(std::string(400, 'y').c_str());
        t.put(std::string(200, 'z').c_str()).put("\n");
    }  // the rest goes out when the text ends
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "sn:" + longer + " service:s\ndo exp for data :" + std::string(400, 'y') + std::string(200, 'z') + "\n");
}

}  // namespace
