#include "smtp/smtp_text.hpp"

#include <algorithm>

namespace tessaline::smtp {
// Line by line: the next CR and the next LF are each looked up once and kept until passed,
// so the text is scanned once, and each line is copied in one piece.
std::string PrepareData(std::string_view text, DotStuffing stuffing) {
    const bool stuff = stuffing == DotStuffing::on;
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    constexpr std::size_t none = std::string_view::npos;
    std::size_t nextCr = text.find('\r');
    std::size_t nextLf = text.find('\n');
    for (std::size_t lineStart = 0; lineStart < text.size();) {
        if (nextCr != none && nextCr < lineStart) nextCr = text.find('\r', lineStart);
        if (nextLf != none && nextLf < lineStart) nextLf = text.find('\n', lineStart);
        std::size_t lineEnd = std::min(nextCr, nextLf);
        if (stuff && text[lineStart] == '.') out += '.';
        if (lineEnd == none) {
            out.append(text.substr(lineStart));
            break;
        }
        out.append(text.substr(lineStart, lineEnd - lineStart));
        out += "\r\n";
        bool crLf = text[lineEnd] == '\r' && lineEnd + 1 < text.size() && text[lineEnd + 1] == '\n';
        lineStart = lineEnd + (crLf ? 2 : 1);
    }
    return out;
}

}  // namespace tessaline::smtp
