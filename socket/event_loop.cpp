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

}  // namespace tessaline::net

namespace tessaline {

void ProcessPendingEvents(std::chrono::milliseconds wait) {
    asio::io_context& io = net::ThisThreadLoop();
    if (wait.count() > 0) io.run_one_for(wait);
    io.poll();
}

}  // namespace tessaline
