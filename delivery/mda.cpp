// Delivery through a delivery agent: one process per message, run without a shell in a process
// group of its own, the message on its standard input (a socket, so that an agent that stops
// reading cannot end the host with SIGPIPE), its standard output sent to standard error. Exit
// status 0 is delivered; anything else, or no end within the limit, is not.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <tessaline/delivery.hpp>

#include "common/child_process.hpp"

extern char** environ;

namespace tessaline {
namespace {

using process::Clock;
using process::MillisecondsLeft;

std::string Named(const std::vector<std::string>& command) {
    std::string name;
    for (const std::string& word : command) name += (name.empty() ? "" : " ") + word;
    return "the delivery command \"" + name + "\"";
}

// Starts the agent with `input` as its standard input. Its pid, or -1 with errno set.
pid_t Spawn(const std::vector<std::string>& command, int input) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&files, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
    // Its own process group, so that the limit ends whatever the agent started too; the signals
    // the host ignores or blocks are the agent's defaults again.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

// Writes the message to the agent until all of it is written, the agent stops reading, or the
// time is up. False only when the time ran out.
bool Feed(int fd, std::string_view bytes, Clock::time_point until) {
    while (!bytes.empty()) {
        pollfd writable{fd, POLLOUT, 0};
        const int ready = poll(&writable, 1, MillisecondsLeft(until));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (MillisecondsLeft(until) == 0) return false;
            continue;  // a wait is at most a minute long; a longer limit waits again
        }
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return true;  // it stopped reading: its exit status says what became of the message
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

DeliveryResult RunAgent(const std::vector<std::string>& command, std::chrono::milliseconds limit,
                        const IncomingMessage& message) {
    const std::string name = Named(command);
    if (command.empty() || command.front().empty()) return {false, "no delivery command was given"};
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {false, name + " could not be started: " + std::strerror(errno)};
    const pid_t pid = Spawn(command, ends[1]);
    const int spawnError = errno;
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return {false, name + " could not be run: " + std::strerror(spawnError)};
    }
    const Clock::time_point until = Clock::now() + limit;
    const bool fed = Feed(ends[0], UnixLines(message.text), until);
    shutdown(ends[0], SHUT_WR);  // the end of the message
    close(ends[0]);
    std::optional<int> status = fed ? process::AwaitEnd(pid, until) : std::nullopt;
    if (!status) {
        process::EndGroup(pid);
        return {false, name + " had not ended within " + std::to_string(limit.count()) + " ms, and was ended"};
    }
    if (*status == -1) return {false, name + " ended, but its exit status could not be read (SIGCHLD ignored?)"};
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {true, name};
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 127) return {false, name + " could not be run"};
    if (WIFEXITED(*status))
        return {false, name + " failed with exit status " + std::to_string(WEXITSTATUS(*status)) +
                           (WEXITSTATUS(*status) == 75 ? " (a temporary failure: try later)" : "")};
    if (WIFSIGNALED(*status)) return {false, name + " was ended by signal " + std::to_string(WTERMSIG(*status))};
    return {false, name + " ended in an unknown way"};
}

}  // namespace

DeliveryTarget MdaDelivery(std::vector<std::string> command, std::chrono::milliseconds limit) {
    return [command = std::move(command), limit](const IncomingMessage& message) {
        return RunAgent(command, limit, message);
    };
}

}  // namespace tessaline
