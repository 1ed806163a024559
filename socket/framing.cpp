#include "socket/framing.hpp"

#include <algorithm>
#include <cctype>

namespace tessaline::net {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kTerminator = "\r\n.\r\n";

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool IsContinuation(std::string_view line) {
    return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) && line[3] == '-';
}

int LeadingNumber(std::string_view line) {
    int code = 0;
    for (std::size_t i = 0; i < line.size() && i < 5 && IsDigit(line[i]); ++i) code = code * 10 + (line[i] - '0');
    return code;
}

// Where a search that found nothing up to `end` may resume without missing a `pattern` that
// starts before `end` and is cut by it.
std::size_t ResumeAfterMiss(std::size_t end, std::string_view pattern) {
    return end >= pattern.size() - 1 ? end - (pattern.size() - 1) : 0;
}

}  // namespace

void ReplyReader::Append(std::string_view bytes) { buffer_.append(bytes); }

void ReplyReader::Append(std::string&& bytes) {
    if (buffer_.empty()) {
        buffer_ = std::move(bytes);
    } else {
        buffer_.append(bytes);
    }
}

void ReplyReader::Clear() noexcept {
    std::string().swap(buffer_);
    unit_ = Unit::none;
    resumeAt_ = 0;
    replyLineAt_ = 0;
    replyLines_ = 0;
    replyLongest_ = 0;
}

std::size_t ReplyReader::OpenLineLength() const noexcept {
    switch (unit_) {
        case Unit::line: return buffer_.size();
        case Unit::smtpReply: return buffer_.size() - replyLineAt_;
        case Unit::none:
        case Unit::terminator: break;
    }
    return buffer_.size();
}

std::size_t& ReplyReader::ResumeFor(Unit unit) {
    if (unit_ != unit) {
        unit_ = unit;
        resumeAt_ = 0;
        replyLineAt_ = 0;
        replyLines_ = 0;
        replyLongest_ = 0;
    }
    return resumeAt_;
}

std::string ReplyReader::Take(std::size_t length) {
    unit_ = Unit::none;
    resumeAt_ = 0;
    replyLineAt_ = 0;
    replyLines_ = 0;
    replyLongest_ = 0;
    if (length == buffer_.size()) {
        std::string all = std::move(buffer_);
        buffer_.clear();
        return all;
    }
    std::string unit = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return unit;
}

std::optional<std::string_view> ReplyReader::PeekLine() {
    std::size_t& from = ResumeFor(Unit::line);
    std::size_t end = buffer_.find(kLineEnd, from);
    if (end == std::string::npos) {
        from = ResumeAfterMiss(buffer_.size(), kLineEnd);
        return std::nullopt;
    }
    from = end;
    return std::string_view(buffer_).substr(0, end);
}

std::optional<std::string> ReplyReader::TakeLine() {
    auto line = PeekLine();
    if (!line) return std::nullopt;
    return Take(line->size() + kLineEnd.size());
}

std::optional<SmtpReply> ReplyReader::TakeSmtpReply() {
    std::size_t& from = ResumeFor(Unit::smtpReply);
    for (;;) {
        std::size_t end = buffer_.find(kLineEnd, from);
        if (end == std::string::npos) {
            from = ResumeAfterMiss(buffer_.size(), kLineEnd);
            if (from < replyLineAt_) from = replyLineAt_;
            return std::nullopt;
        }
        std::string_view line(buffer_.data() + replyLineAt_, end - replyLineAt_);
        if (!IsContinuation(line)) {
            int code = LeadingNumber(line);
            return SmtpReply{code, Take(end + kLineEnd.size())};
        }
        replyLineAt_ = end + kLineEnd.size();
        ++replyLines_;
        replyLongest_ = std::max(replyLongest_, line.size());
        from = replyLineAt_;
    }
}

std::optional<std::string> ReplyReader::TakeThroughTerminator() {
    std::size_t& from = ResumeFor(Unit::terminator);
    std::size_t at = buffer_.find(kTerminator, from);
    if (at == std::string::npos) {
        from = ResumeAfterMiss(buffer_.size(), kTerminator);
        return std::nullopt;
    }
    return Take(at + kTerminator.size());
}

}  // namespace tessaline::net
