// syslog_capture.h - the test binary defines syslog()/vsyslog() itself, so
// the records that our libraries write land here instead of the system log.
#pragma once

#include <string>
#include <vector>

struct LogRecord {
    int priority;       // facility | level as passed to syslog
    std::string unit;   // "unit" of "unit:line text"
    int line;
    std::string text;
    std::string raw;    // the whole formatted record
};

namespace syslog_capture {
void clear();
std::vector<LogRecord> records();
// Records whose unit and line match (line 0 matches any line).
std::vector<LogRecord> find(const std::string &unit, int line = 0);
// Also copy every record to stderr (handy while debugging a test).
void echo(bool on);
}
