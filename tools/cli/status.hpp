#pragma once
// What ends a command of the CLI, and the exit status that says how it ended.

#include <string>
#include <system_error>

namespace tessaline::cli {

// Exit statuses, one for each kind of failure.
enum Status { kOk = 0, kFailed = 1, kUsage = 2, kRefused = 3, kNetwork = 4, kBusy = 5 };

// Inline, so that it is made before the help texts of every file that adds it to its own.
inline const std::string kExitStatuses =
    "Exit status: 0 done (for send: the server took the message), 1 other failure, 2 usage\n"
    "error, 3 refused by the server (a wrong password, say), 4 network failure (name,\n"
    "connection, time-out, a refused certificate), 5 the server is busy, try later (the\n"
    "mailbox in use by another session, say).\n";

struct UsageError {
    std::string message;
};

// A failure of the command's own work (a file it cannot write), after the mail was fetched.
struct LocalFailure {
    std::string message;
};

// The exit status for a failure the control reports.
Status StatusOf(const std::error_code& code);

}  // namespace tessaline::cli
