/*
 * Rewrites each CRLF as a bare LF in one forward pass, copying the stretches between; a lone CR or
 * LF stays.
 */
#include <tessaline/delivery.hpp>

namespace tessaline {

std::string UnixLines(std::string_view text) {
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t cr = text.find("\r\n", at);
        if (cr == std::string_view::npos) {
            lines.append(text.substr(at));
            break;
        }
        lines.append(text.substr(at, cr - at));
        lines += '\n';
        // Steps over both bytes: in "a\r\nb" cr is 1, so the search resumes at 3.
        at = cr + 2;
    }
    return lines;
}

}  // namespace tessaline
