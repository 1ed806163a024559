#pragma once
// tessaline send: one message by SMTP.

#include <string>

namespace tessaline::cli {

extern const std::string kSendHelp;

// tessaline send [options].
int SendCommand(int argc, char** argv);

}  // namespace tessaline::cli
