#include "smtp/smtp_text.hpp"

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

std::string PrepareData(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    bool lineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = false;
    }
    return out;
}

}  // namespace tessaline::smtp
