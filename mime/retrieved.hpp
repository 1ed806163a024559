#pragma once
// A TOP or RETR reply turned back into the message the server holds.

#include <string>
#include <string_view>

#include "mime/problems.hpp"

namespace tessaline::mime {

// The message inside reply: without the status line ("+OK ..."), ended by the line "." (and
// without it), every other line that begins with "." without that first dot. The line end of
// the message's last line stays with it. What is missing or out of place (no status line, a
// negative one, no end line, text after it) is added to problems, and the message is what
// there is.
std::string MessageOfReply(std::string_view reply, Problems& problems);

}  // namespace tessaline::mime
