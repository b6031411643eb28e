// bridge_log.cpp - the bridge's log helper, and the limit on lines about bad
// input.
#include "bridge_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>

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

namespace {

// One open episode of one kind of bad input (one unit and line).
struct Episode {
    const char *unit;
    int line;
    int level;
    std::string first_text;  // the line written when it began
    int64_t started_ms;
    unsigned more;           // occurrences after the first
};

std::mutex episodes_mutex;
std::vector<Episode> episodes; // a handful of kinds at most

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The count line of an episode that ends; nothing when it had only its first.
void write_end(const Episode &e, int64_t now_ms)
{
    if (e.more == 0)
        return;
    const long seconds = static_cast<long>((now_ms - e.started_ms + 999) / 1000);
    bridge_log(e.level, e.unit, e.line, "%s (%u more in %ld s)", e.first_text.c_str(), e.more, seconds);
}

} // namespace

void bridge_log_bad_input(int level, const char *unit, int line, const char *fmt, ...)
{
    const int64_t now = monotonic_ms();
    std::lock_guard<std::mutex> lock(episodes_mutex);
    for (auto it = episodes.begin(); it != episodes.end(); ++it) {
        if (it->unit != unit || it->line != line)
            continue;
        if (now - it->started_ms < kBadInputEpisodeMs) {
            it->more++;
            return;
        }
        write_end(*it, now);
        episodes.erase(it);
        break;
    }
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslog(LOG_USER | level, "%s:%d %s", unit, line, text);
    episodes.push_back(Episode{unit, line, level, text, now, 0});
}

void bridge_log_end_episodes(bool all)
{
    const int64_t now = monotonic_ms();
    std::lock_guard<std::mutex> lock(episodes_mutex);
    for (auto it = episodes.begin(); it != episodes.end();) {
        if (all || now - it->started_ms >= kBadInputEpisodeMs) {
            write_end(*it, now);
            it = episodes.erase(it);
        } else {
            ++it;
        }
    }
}

void bridge_tell_terminal(const char *fmt, ...)
{
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    if (!terminal)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One write per line: lines from the sessions' threads never interleave.
    char line[sizeof text + 32];
    const int len = snprintf(line, sizeof line, "cloud_bridge: %s\n", text);
    if (len > 0 && write(STDERR_FILENO, line, strnlen(line, sizeof line)) < 0) {
        // nothing to do: the terminal is gone
    }
}
