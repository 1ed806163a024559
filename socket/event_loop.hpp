#pragma once
// The calling thread's event loop, which carries every socket event and timer of the controls
// created on that thread.

#include <chrono>

#include <asio/io_context.hpp>

namespace tessaline::net {

asio::io_context& ThisThreadLoop();

// Waits at most `wait` for the next event of the calling thread's loop and dispatches it. Safe
// inside an event handler of the same loop (a wait nested in a host event).
void DispatchNextEvent(std::chrono::milliseconds wait);

}  // namespace tessaline::net
