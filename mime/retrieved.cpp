/*
 * Peels a server reply line by line through views into the caller's buffer, copying only the kept
 * bytes. The status line goes first, since a refusal ends the work with an empty message. The
 * lines after it are then taken until the lone dot or the end of the reply.
 */
#include "mime/retrieved.hpp"

namespace tessaline::mime {
namespace {

// The next line of text, with its line end (CR LF or LF); the rest of text when none follows.
std::string_view NextLine(std::string_view text) {
    auto end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

std::string_view WithoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((s[i] | 0x20) != (prefix[i] | 0x20)) return false;
    return true;
}

// Takes the status line off reply; false when the server refused.
bool TakeStatusLine(std::string_view& reply, Problems& problems) {
    std::string_view status = NextLine(reply);
    if (StartsWithNoCase(status, "+OK")) {
        reply.remove_prefix(status.size());
        return true;
    }
    if (StartsWithNoCase(status, "-ERR")) {
        problems.Add("the server refused the message: " + Quoted(WithoutLineEnd(status)));
        return false;
    }
    // Nothing is removed from reply here, so its first line is kept as message text.
    problems.Add("the text does not begin with a status line (\"+OK\"); read as the message itself");
    return true;
}

}  // namespace

std::string MessageOfReply(std::string_view reply, Problems& problems) {
    if (!TakeStatusLine(reply, problems)) return "";
    std::string message;
    message.reserve(reply.size());
    while (!reply.empty()) {
        std::string_view line = NextLine(reply);
        // A line from a non-empty reply holds at least one byte, so the loop advances and front()
        // below is valid.
        reply.remove_prefix(line.size());
        if (WithoutLineEnd(line) == ".") {
            if (!reply.empty()) problems.Add("text follows the line \".\" that ends the message; it is left out");
            return message;
        }
        // Must come after the end test: ".." is not the end line, loses one dot here and is kept
        // as ".".
        if (line.front() == '.') line.remove_prefix(1);
        message += line;
    }
    problems.Add("the message is not ended by a line \".\"; it may have been cut off");
    return message;
}

}  // namespace tessaline::mime
