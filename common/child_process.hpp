#pragma once
// Waiting for a child process, and reading what it writes, within a bound, without spinning: on its pidfd where the kernel
// has them (Linux 5.3), else looking again every 20 ms. Header-only, for the delivery agent and
// the hosts' token command alike.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tessaline::process {

using Clock = std::chrono::steady_clock;

inline int MillisecondsLeft(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The child's wait status once it has ended, waited for until `until`; nothing when it has not
// ended by then; -1 when its end cannot be seen (the host ignores SIGCHLD, say).
inline std::optional<int> AwaitEnd(pid_t pid, Clock::time_point until) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> result;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) {
            result = ended == pid ? status : -1;
            break;
        }
        const int left = MillisecondsLeft(until);
        if (left == 0) break;
        if (pidfd >= 0) {
            pollfd done{pidfd, POLLIN, 0};
            poll(&done, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
        }
    }
    if (pidfd >= 0) close(pidfd);
    return result;
}

// What a child writes on `fd` up to its first line end, the end of its output, `longest` bytes
// or `until`, whichever comes first: a command asked for one line (a password, a token) may
// print more, or never close its output.
inline std::string ReadFirstLine(int fd, Clock::time_point until, std::size_t longest = 64 * 1024) {
    std::string output;
    char buffer[4096];
    while (output.size() < longest && output.find('\n') == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, MillisecondsLeft(until));
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0 && Clock::now() < until) continue;  // a bound longer than one wait
        if (polled <= 0) break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    return output;
}

// Ends the child's whole process group (it was started as the leader of one) and reaps it.
inline void EndGroup(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tessaline::process
