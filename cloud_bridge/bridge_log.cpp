// bridge_log.cpp - the bridge's log helper.
#include "bridge_log.h"

#include <cstdarg>
#include <cstdio>

void bridge_log(int level, const char *unit, int line, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, so a percent sign in it is not formatted again.
    syslog(LOG_USER | level, "%s:%d %s", unit, line, text);
}
