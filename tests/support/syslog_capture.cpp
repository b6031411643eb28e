// syslog_capture.cpp - syslog stand-in for test binaries.
#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
// Defines the C syslog entry points inside the test binary, so calls linked into it arrive here.
// Every entry point passes its format and arguments to record(), which splits the text and appends
// it to recs. Tests read the list back through records() and find(), which return copies; mu
// guards recs.
std::mutex mu;
std::vector<LogRecord> recs;
bool echo_on = false;

void record(int priority, const char *fmt, va_list ap)
{
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    LogRecord r;
    r.priority = priority;
    r.raw = buf;
    r.line = 0;
    std::string s = buf;
    size_t colon = s.find(':');
    size_t space = s.find(' ', colon == std::string::npos ? 0 : colon);
    if (colon != std::string::npos && space != std::string::npos) {
        r.unit = s.substr(0, colon);
        r.line = atoi(s.substr(colon + 1, space - colon - 1).c_str());
        r.text = s.substr(space + 1);
    } else {
        r.text = s;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (echo_on)
        fprintf(stderr, "syslog[%d] %s\n", priority, buf);
    recs.push_back(r);
}
} // namespace

namespace syslog_capture {
void clear()
{
    std::lock_guard<std::mutex> lock(mu);
    recs.clear();
}
std::vector<LogRecord> records()
{
    std::lock_guard<std::mutex> lock(mu);
    return recs;
}
std::vector<LogRecord> find(const std::string &unit, int line)
{
    std::vector<LogRecord> out;
    // Loops over a snapshot; taking mu here as well would deadlock, because records() locks it and
    // std::mutex is not recursive.
    for (auto &r : records())
        if (r.unit == unit && (line == 0 || r.line == line))
            out.push_back(r);
    return out;
}
void echo(bool on) { echo_on = on; }
} // namespace syslog_capture

extern "C" {
void vsyslog(int priority, const char *fmt, va_list ap) { record(priority, fmt, ap); }
void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}
// With fortified glibc headers, syslog() calls compile to this symbol; its extra flag is ignored.
void __syslog_chk(int priority, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}
void __vsyslog_chk(int priority, int, const char *fmt, va_list ap) { record(priority, fmt, ap); }
}
