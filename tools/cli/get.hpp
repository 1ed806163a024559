#pragma once
// tessaline get: a POP3 mailbox, listed, shown, stored or saved.

#include <string>

namespace tessaline::cli {

extern const std::string kGetHelp;

// tessaline get [options].
int GetCommand(int argc, char** argv);

}  // namespace tessaline::cli
