// arrival_order.h - what a subscriber saw of messages numbered first ..
// first+n-1: every one arrived, the first arrivals in strictly rising order,
// and where a number came again, in how many runs of how many.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

struct ArrivalOrder {
    size_t missing = 0;
    std::vector<long long> first_missing;  // the lowest few
    std::vector<long long> out_of_order;  // first arrivals below an earlier one
    std::vector<size_t> duplicate_runs;   // lengths of the runs of repeated numbers
    size_t longest_run() const
    {
        size_t m = 0;
        for (size_t r : duplicate_runs)
            m = r > m ? r : m;
        return m;
    }
    std::string describe() const
    {
        std::ostringstream o;
        o << "missing " << missing;
        for (size_t i = 0; i < first_missing.size(); i++)
            o << (i ? "," : " (") << first_missing[i];
        if (!first_missing.empty())
            o << ")";
        o << ", out of order " << out_of_order.size();
        for (size_t i = 0; i < out_of_order.size() && i < 5; i++)
            o << (i ? "," : " (") << out_of_order[i];
        if (!out_of_order.empty())
            o << ")";
        o << ", duplicate runs " << duplicate_runs.size() << " (longest " << longest_run() << ")";
        return o.str();
    }
};

// `got` is every number in the order of arrival; numbers outside the range
// (probes, warm-up) are skipped and neither break nor end a run.
inline ArrivalOrder check_arrivals(const std::vector<long long> &got, long long first, long long n)
{
    ArrivalOrder a;
    std::set<long long> seen;
    long long last = first - 1;
    size_t run = 0;
    for (long long seq : got) {
        if (seq < first || seq >= first + n)
            continue;
        if (!seen.insert(seq).second) {
            run++;
            continue;
        }
        if (run) {
            a.duplicate_runs.push_back(run);
            run = 0;
        }
        if (seq < last)
            a.out_of_order.push_back(seq);
        last = seq;
    }
    if (run)
        a.duplicate_runs.push_back(run);
    a.missing = static_cast<size_t>(n) - seen.size();
    for (long long seq = first; seq < first + n && a.first_missing.size() < 10; seq++)
        if (!seen.count(seq))
            a.first_missing.push_back(seq);
    return a;
}
