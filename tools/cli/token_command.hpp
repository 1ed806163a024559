#pragma once
// --oauth2-token-command: an OAuth 2.0 access token from the first line a command prints.

#include <tessaline/qorvane.hpp>

#include "tools/cli/arguments.hpp"

namespace tessaline::cli {

// --oauth2-token-command: the token, asked of the command whenever the control asks for one.
void UseTokenCommand(const Arguments& args, tessaline::Options& options);

}  // namespace tessaline::cli
