#pragma once
// The secrets the CLI asks for: a password from --password-file, TESSALINE_PASSWORD, the
// account or a prompt; any other secret from a prompt on the terminal, without echo.

#include <string>

#include "tools/cli/arguments.hpp"

namespace tessaline::cli {

// Asks on the terminal, without echo; `missing` is the usage error where there is no terminal.
std::string SecretFromTerminal(const std::string& prompt, const std::string& missing);

// The password for `address`: --password-file, else TESSALINE_PASSWORD, else the account's,
// else a prompt.
std::string Password(const Arguments& args, const std::string& address);

}  // namespace tessaline::cli
