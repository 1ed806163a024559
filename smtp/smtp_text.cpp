#include "smtp/smtp_text.hpp"

#include <algorithm>
#include <cctype>

namespace tessaline::smtp {
namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool IsContinuation(std::string_view line) {
    return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) && line[3] == '-';
}

int LeadingNumber(std::string_view line) {
    int code = 0;
    for (std::size_t i = 0; i < line.size() && i < 5 && IsDigit(line[i]); ++i) code = code * 10 + (line[i] - '0');
    return code;
}

}  // namespace

std::optional<Reply> TakeReply(std::string& inbox) {
    std::size_t lineStart = 0;
    for (;;) {
        std::size_t end = inbox.find("\r\n", lineStart);
        if (end == std::string::npos) return std::nullopt;
        std::string_view line(inbox.data() + lineStart, end - lineStart);
        if (!IsContinuation(line)) {
            Reply reply{LeadingNumber(line), inbox.substr(0, end + 2)};
            inbox.erase(0, end + 2);
            return reply;
        }
        lineStart = end + 2;
    }
}

// Line by line: the next CR and the next LF are each looked up once and kept until passed,
// so the text is scanned once, and each line is copied in one piece.
std::string PrepareData(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    constexpr std::size_t none = std::string_view::npos;
    std::size_t nextCr = text.find('\r');
    std::size_t nextLf = text.find('\n');
    for (std::size_t lineStart = 0; lineStart < text.size();) {
        if (nextCr != none && nextCr < lineStart) nextCr = text.find('\r', lineStart);
        if (nextLf != none && nextLf < lineStart) nextLf = text.find('\n', lineStart);
        std::size_t lineEnd = std::min(nextCr, nextLf);
        if (text[lineStart] == '.') out += '.';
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
