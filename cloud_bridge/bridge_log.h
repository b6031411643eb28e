// bridge_log.h - the bridge's one syslog record per diagnostic: "unit:line text".
#pragma once

#include <cstdint>
#include <syslog.h>

// Formats the text into a 512-byte buffer (at most 511 characters are kept)
// and writes one record at facility user with the given level.
void bridge_log(int level, const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Lines about bad input (raw data the bridge cannot forward) are limited per
// episode, so that one broken device cannot flush a small system log: the
// first line of an episode is written in full; the same unit and line are
// then only counted, and the episode ends 60 s after its first line, with
// one line of the same unit and line giving the first text and the count
// ("... (N more in S s)"). The end is written by the next such line or by
// bridge_log_end_episodes, which the idle loop calls every round (10 s) and
// with `all` at stop. `unit` must be a string literal (compared by address).
constexpr int kBadInputEpisodeMs = 60 * 1000;
void bridge_log_bad_input(int level, const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void bridge_log_end_episodes(bool all);

// When standard error is a terminal, that is when a person started the
// bridge by hand, also writes "cloud_bridge: <text>" there as one line, so
// that they see why nothing is forwarded without reading the system log.
// Under procd (standard error no terminal) it writes nothing.
void bridge_tell_terminal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#include <exception>

// Runs body() for one of the bridge's C entry points or a callback that a
// session library calls: no exception leaves it. One that would is logged
// once, with the entry point's name, and `failed` is returned instead.
// The platform stand-ins have a guard of their own: the bridge is a separate
// product and shares no code with them.
template <typename R, typename Body>
R bridge_guarded(const char *unit, int line, const char *where, R failed, Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::exception &e) {
        bridge_log(LOG_ERR, unit, line, "%s threw: %s", where, e.what());
    } catch (...) {
        bridge_log(LOG_ERR, unit, line, "%s threw: unknown exception", where);
    }
    return failed;
}
