// om_log.cpp - the library's log helper.
#include "om_log.h"

#include <cstdarg>
#include <cstdio>

#include "utils.h"

void om_log(int level, const char *unit, int line, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslog(LOG_USER | level, "%s:%d %s", unit, line, text);
}

namespace {
// The limited lines, all defined at namespace scope in the library's units
// and so registered before any message is handled.
OmLimitedLine *limited_lines = nullptr;
} // namespace

OmLimitedLine::OmLimitedLine(int level, const char *unit, int line) : level_(level), line_(line), unit_(unit)
{
    next = limited_lines;
    limited_lines = this;
}

void OmLimitedLine::log(const char *fmt, ...)
{
    if (!episode_.occurs(uptime_stamp_ms()))
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslog(LOG_USER | level_, "%s:%d %s", unit_, line_, text);
}

void OmLimitedLine::end_if_over(uint64_t now_ms)
{
    uint32_t held = 0;
    if (episode_.ends(now_ms, &held) && held > 0)
        om_log(level_, unit_, line_, "%u more like this in the last %u s", static_cast<unsigned>(held),
               static_cast<unsigned>(kOmLogEpisodeMs / 1000));
}

void om_log_limited_tick()
{
    const uint64_t now = uptime_stamp_ms();
    for (OmLimitedLine *l = limited_lines; l; l = l->next)
        l->end_if_over(now);
}
