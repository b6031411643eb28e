// om_guard.cpp - the log line of an entry point stopped by an exception.
#include "om_guard.h"

#include "om_log.h"

namespace {
constexpr const char *kUnit = "om_guard";
// Our own message: an exception ended a C entry point or callback.
constexpr int kLineEntryStopped = 20;
} // namespace

void om_log_stopped_entry(const char *entry, const char *what) noexcept
{
    om_log(LOG_ERR, kUnit, kLineEntryStopped, "%s stopped by %s, its work left undone", entry,
           what ? what : "an exception");
}
