// om_values.h - the value and number helpers that the library's data path,
// expression engine and report step share.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "object_map.h"

// Floating outputs (data types 10 and 11) hold doubles; every other type
// but boolean holds a signed 64-bit integer.
inline bool om_is_floating_type(int32_t data_type)
{
    return data_type == OM_DATA_TYPE_FLOAT || data_type == OM_DATA_TYPE_DOUBLE;
}

// Truncation toward zero that stays defined for every double: out-of-range
// values saturate, NaN gives 0.
inline int64_t om_truncate_to_int64(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775807.0)
        return INT64_MAX;
    if (d <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

// The output's current value becomes prev_value (a string moves along with
// it, the older prev_value string is released) and `cell` becomes the
// current value as it is: a string in it is taken over, not copied.
inline void om_shift_value(output_item *item, const data_item &cell)
{
    if (item->prev_value.type == OM_TYPE_STRING)
        free(item->prev_value.v.s);
    item->prev_value = item->value;
    item->value = cell;
    item->updated = 1;
}

// "a, b, c": the names of what an input lacks, for one log line.
class OmMissingList {
public:
    void note(bool absent, const char *what)
    {
        if (absent)
            text_.append(text_.empty() ? "" : ", ").append(what);
    }
    bool empty() const { return text_.empty(); }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};
