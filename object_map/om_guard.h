// om_guard.h - the one guard around every C entry point of the library and
// every callback it hands to C code: no C++ exception leaves through a C
// frame (the host's, the bus library's or Lua's).
#pragma once

#include <exception>
#include <utility>

// Logs, once, that `entry` was stopped by an exception described by `what`.
void om_log_stopped_entry(const char *entry, const char *what) noexcept;

// Runs `body` and returns its result, or `failed` (the entry's own failure
// value) when an exception ends it; the exception is logged with the
// entry's name. What the body left half done stays as it is, like any other
// failure the entry logs and survives.
template <class R, class Body> R om_guarded(const char *entry, R failed, Body &&body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception &e) {
        om_log_stopped_entry(entry, e.what());
    } catch (...) {
        om_log_stopped_entry(entry, "an exception of unknown type");
    }
    return failed;
}

// The same for an entry without a result.
template <class Body> void om_guarded_void(const char *entry, Body &&body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (const std::exception &e) {
        om_log_stopped_entry(entry, e.what());
    } catch (...) {
        om_log_stopped_entry(entry, "an exception of unknown type");
    }
}
