// platform_support.h - what the platform stand-ins share inside (never
// installed): the export macro, the one writer of their log records, the
// guard that keeps exceptions inside C entry points and callbacks, and the
// layout of a delivered message that peers read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <syslog.h>

// Marks a function of a stand-in's C surface; everything else is hidden.
#define GW_EXPORT extern "C" __attribute__((visibility("default")))

namespace platform {

// One syslog record at facility user: "unit:line text", where line is the
// message's identifier, not a position in the file.
inline void log_line(int level, const char *unit, int line, const char *text) noexcept
{
    syslog(LOG_USER | level, "%s:%d %s", unit, line, text);
}

inline void log_line(int level, const char *unit, int line, const std::string &text) noexcept
{
    log_line(level, unit, line, text.c_str());
}

// Formats into a fixed buffer: it must work when the exception was a failed
// allocation.
inline void log_escaped(const char *unit, int line, const char *where, const char *what) noexcept
{
    char text[512];
    snprintf(text, sizeof text, "%s threw: %s", where, what ? what : "unknown exception");
    log_line(LOG_ERR, unit, line, text);
}

// Runs body() for a C entry point or a callback that C code calls: no
// exception leaves it. One that would is logged once, with the entry point's
// name, and `failed` is returned instead.
template <typename R, typename Body>
R guarded(const char *unit, int line, const char *where, R failed, Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::exception &e) {
        log_escaped(unit, line, where, e.what());
    } catch (...) {
        log_escaped(unit, line, where, nullptr);
    }
    return failed;
}

// The same for entry points and callbacks without a result.
template <typename Body>
void guarded_void(const char *unit, int line, const char *where, Body &&body) noexcept
{
    try {
        body();
    } catch (const std::exception &e) {
        log_escaped(unit, line, where, e.what());
    } catch (...) {
        log_escaped(unit, line, where, nullptr);
    }
}

// On the 32-bit gateway, peers read a delivered message's topic pointer at
// bytes 8-11 and its payload pointer at bytes 24-27.
template <typename Message>
constexpr bool has_peer_message_layout()
{
#if UINTPTR_MAX == 0xffffffff
    return offsetof(Message, topic) == 8 && offsetof(Message, payload) == 24;
#else
    return true;
#endif
}

}  // namespace platform
