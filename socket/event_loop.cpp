#include "socket/event_loop.hpp"

#include <tessaline/events.hpp>

namespace tessaline::net {

std::shared_ptr<EventLoop> ThisThreadLoop() {
    thread_local const std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    return loop;
}

// Work that an enclosing handler queued (say, the start of a connection) stays in that handler's
// private queue until it returns, where a nested blocking wait cannot see it; poll moves it to
// the loop's queue and dispatches it.
bool EventLoop::ReleaseEnclosingEvents() { return io_.get_executor().running_in_this_thread() && io_.poll() > 0; }

void EventLoop::DispatchNextEvent(std::chrono::milliseconds wait) {
    if (!ReleaseEnclosingEvents()) io_.run_one_for(wait);
}

void EventLoop::ProcessPendingEvents(std::chrono::milliseconds wait) {
    if (ReleaseEnclosingEvents()) return;
    if (wait.count() > 0) io_.run_one_for(wait);
    io_.poll();
}

}  // namespace tessaline::net

namespace tessaline {

void ProcessPendingEvents(std::chrono::milliseconds wait) { net::ThisThreadLoop()->ProcessPendingEvents(wait); }

}  // namespace tessaline
