#pragma once
// The calling thread's event loop. Socket events, time-outs and the control's own work are all
// dispatched by it, on the thread that runs it.
//
// A host with an event loop of its own (Qt, GLib, a plain poll() loop) serves the control from
// that loop, without a timer and without a second thread:
//
//   - it watches EventDescriptor() for reading, and calls ProcessPendingEvents() when the
//     descriptor is readable and once before each time its loop blocks (work queued by a call
//     into the control from host code is dispatched by that call, never by the descriptor);
//   - it sets Options::hostWait, so that a blocking method (GetMail) waits in the host's loop
//     and the host's other events (painting, timers, input) keep running during the wait.
//
// Work finished on another thread (name resolution) makes the descriptor readable too.

#include <chrono>
#include <cstddef>

#include <tessaline/export.hpp>

namespace tessaline {

// Dispatches every pending event of the calling thread's event loop, socket events included.
// With a wait, it waits at most `wait` (blocked in the kernel, not spinning) for the next event
// and returns once that is dispatched; anything else already pending goes at the next call, which
// then returns at once. Returns how many handlers ran: 0 when nothing was pending.
TESSALINE_API std::size_t ProcessPendingEvents(std::chrono::milliseconds wait = {});

// A descriptor of the calling thread's event loop that is readable whenever the loop has
// something to dispatch: a socket that is ready, a time-out that has come, a completion from
// another thread. It stays the same for the life of the thread's loop. It belongs to the loop:
// watch it for reading, never read, write or close it. -1 where the platform offers none (then
// the host calls ProcessPendingEvents with a wait instead).
TESSALINE_API int EventDescriptor();

}  // namespace tessaline
