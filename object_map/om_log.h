// om_log.h - the library's one syslog record per diagnostic: "unit:line text".
#pragma once

#include <syslog.h>

// Formats the text into a 512-byte buffer (at most 511 characters are kept)
// and writes one record at facility user with the given level.
void om_log(int level, const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#include "om_log_episode.h"

// One log line about bad input, written once per episode (om_log_episode.h).
// Every such line registers itself, so that om_log_limited_tick() can write
// the counts of the episodes that are over.
class OmLimitedLine {
public:
    OmLimitedLine(int level, const char *unit, int line);
    OmLimitedLine(const OmLimitedLine &) = delete;
    OmLimitedLine &operator=(const OmLimitedLine &) = delete;

    // Writes the line when it opens an episode; counts it otherwise.
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Writes "N more like this in the last 60 s" when the episode is over
    // and held some back.
    void end_if_over(uint64_t now_ms);

    OmLimitedLine *next = nullptr;

private:
    int level_, line_;
    const char *unit_;
    OmLogEpisode episode_;
};

// Ends every episode that is over. Called for each message handled.
void om_log_limited_tick();
