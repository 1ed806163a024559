#pragma once
// Runs the command-line host (TESSALINE_CLI, the one built beside the tests) as a user would.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tessaline::testing {

struct CliRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs the CLI through the shell with the given words (quoted by the caller where needed).
inline CliRun RunCli(const std::string& words, const std::string& environment = "") {
    std::string command = "env " + environment + " " + TESSALINE_CLI + " " + words + " </dev/null 2>&1";
    CliRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

}  // namespace tessaline::testing
