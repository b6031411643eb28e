// om_trace_flush.h - the trace lines on standard output reach its file within
// a bound of time, in as few writes as the rate of messages allows.
#pragma once

// Most milliseconds a trace line waits in stdio's buffer for its write.
#ifndef OBJECT_MAP_TRACE_FLUSH_MS
#define OBJECT_MAP_TRACE_FLUSH_MS 20
#endif

// Called after trace lines were handed to stdout: stdout is flushed within
// OBJECT_MAP_TRACE_FLUSH_MS from the first of them that is still buffered,
// by a thread of the library's own, whether or not anything else is written.
// Under load stdio writes a full buffer of lines in one call long before.
// Where no thread can be started, stdout is flushed at once.
void om_trace_flush_soon();
