// The OAuth 2.0 token command of the CLI (token_command.hpp).

#include "tools/cli/token_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/text.hpp"

namespace tessaline::cli {

namespace {

// How the token command ended, for its failure: its own exit status (127 is what a shell says for
// a command it did not find, so it gets that as a hint, no more), or the signal that ended it.
std::string TokenCommandEnd(int status) {
    if (status == -1) return "ended, but its exit status could not be read (SIGCHLD ignored?)";
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return "exited with status " + std::to_string(code) + (code == 127 ? " (not found?)" : "");
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return "was ended by signal " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : "");
    }
    return "ended in an unknown way";
}

// Starts the token command in a process group of its own, its standard output the pipe's write
// end. Its pid; a program that cannot be run is said so here, as posix_spawnp reports a failed
// exec itself (so no exit status stands for it).
pid_t StartTokenCommand(std::vector<std::string>& words, int output, const std::string& command) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&files, output, STDOUT_FILENO);
    // A group of its own, so that the bound ends what it started too; the signals the CLI ignores
    // or blocks are the command's defaults again.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int error = posix_spawnp(&child, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw LocalFailure{"the token command \"" + command + "\" could not be run: " + std::strerror(error)};
    return child;
}

// Runs the token command without a shell (its words split at blanks) and takes the first line it
// prints. The bound covers the whole command, whether it has closed its output or not: one that
// has not ended within `limit` is ended with everything it started, as the call waits for it
// with no time-out of its own. A command that cannot run, fails or prints no token is a failure
// that names it and how it ended.
std::string TokenFrom(const std::string& command, std::chrono::seconds limit) {
    std::vector<std::string> words;
    std::istringstream split(command);
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty()) throw UsageError{"--oauth2-token-command is empty"};
    const auto failed = [&command](const std::string& why) {
        return LocalFailure{"the token command \"" + command + "\" " + why};
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw failed("could not be run: " + std::string(std::strerror(errno)));
    pid_t child = -1;
    try {
        child = StartTokenCommand(words, pipeEnds[1], command);
    } catch (...) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        throw;
    }
    close(pipeEnds[1]);
    // Up to the token's line (all it is asked for), the end of its output, or the bound.
    const std::string output = tessaline::process::ReadFirstLine(pipeEnds[0], deadline);
    close(pipeEnds[0]);
    // Whatever it has said, it has what is left of the bound to end; at the bound its whole
    // group is ended. Once it has ended, what it left behind (a child holding the pipe) ends too.
    const std::optional<int> ended = tessaline::process::AwaitEnd(child, deadline);
    if (!ended) {
        tessaline::process::EndGroup(child);
        throw tessaline::Error(tessaline::Errc::timed_out, "the token command \"" + command + "\" had not ended within " +
                                                               std::to_string(limit.count()) + " s (--timeout)");
    }
    kill(-child, SIGKILL);
    if (*ended == -1 || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) throw failed(TokenCommandEnd(*ended));
    std::string token = output.substr(0, output.find('\n'));
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty()) throw failed("printed no token");
    // Never shown: a line that is no token may be one all the same, cut or with a blank in it.
    if (!tessaline::text::IsBearerToken(token))
        throw failed("printed a line that is no OAuth 2.0 bearer token (letters, digits and -._~+/ then any =)");
    return token;
}

}  // namespace

// --oauth2-token-command: the token, asked of the command whenever the control asks for one.
void UseTokenCommand(const Arguments& args, tessaline::Options& options) {
    const std::string command = args.Required("--oauth2-token-command");
    const std::chrono::seconds limit = TimeoutArgument(args, std::chrono::seconds(60));
    options.oauth2Token = [command, limit] { return TokenFrom(command, limit); };
}

}  // namespace tessaline::cli
