// bridge_log.h - the bridge's one syslog record per diagnostic: "unit:line text".
#pragma once

#include <syslog.h>

// Formats the text into a 512-byte buffer (at most 511 characters are kept)
// and writes one record at facility user with the given level.
void bridge_log(int level, const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
