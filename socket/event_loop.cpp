#include "socket/event_loop.hpp"

#include <asio/executor_work_guard.hpp>

#include <tessaline/events.hpp>

namespace tessaline::net {
namespace {

// One loop per thread, kept alive by a work guard so that waiting on it blocks for the full
// time even while no socket is active (a host loop on FlgBusy must sleep, never spin).
struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepAlive{io.get_executor()};
};

}  // namespace

asio::io_context& ThisThreadLoop() {
    thread_local Loop loop;
    return loop.io;
}

namespace {

// Work that an enclosing handler queued (say, the start of a connection) stays in that handler's
// private queue until it returns, where a nested blocking wait cannot see it; poll moves it to
// the loop's queue and dispatches it.
bool ReleaseEnclosingEvents(asio::io_context& io) {
    return io.get_executor().running_in_this_thread() && io.poll() > 0;
}

}  // namespace

void DispatchNextEvent(std::chrono::milliseconds wait) {
    asio::io_context& io = ThisThreadLoop();
    if (!ReleaseEnclosingEvents(io)) io.run_one_for(wait);
}

}  // namespace tessaline::net

namespace tessaline {

void ProcessPendingEvents(std::chrono::milliseconds wait) {
    asio::io_context& io = net::ThisThreadLoop();
    if (net::ReleaseEnclosingEvents(io)) return;
    if (wait.count() > 0) io.run_one_for(wait);
    io.poll();
}

}  // namespace tessaline
