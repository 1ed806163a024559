#pragma once
// The calling thread's event loop. Socket events, time-outs and the control's own work are all
// dispatched by it, on the thread that runs it.

#include <chrono>

#include <tessaline/export.hpp>

namespace tessaline {

// Dispatches every pending event of the calling thread's event loop, socket events included,
// first waiting at most `wait` (blocked in the kernel, not spinning) for one to arrive.
TESSALINE_API void ProcessPendingEvents(std::chrono::milliseconds wait = {});

}  // namespace tessaline
