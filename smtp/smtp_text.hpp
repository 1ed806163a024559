#pragma once
// The two text jobs of sending: framing the server's replies, and preparing message data.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::smtp {

struct Reply {
    int code = 0;      // the number the last line starts with; 0 when it starts with none
    std::string text;  // every line of the reply, each with its CR LF
};

// Takes the first complete reply off the front of inbox. A reply is complete once a line that is
// not a continuation ("250-...") has ended in CR LF; until then nothing is taken.
std::optional<Reply> TakeReply(std::string& inbox);

// Text ready for DATA: every line ending (CR LF, a lone LF, a lone CR) becomes CR LF, and every
// line that begins with "." gets one more "." in front.
std::string PrepareData(std::string_view text);

}  // namespace tessaline::smtp
