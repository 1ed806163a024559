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
// starts before `end` and is cut by it; never before `from`, where the unread bytes start.
std::size_t ResumeAfterMiss(std::size_t end, std::string_view pattern, std::size_t from) {
    return end >= from + (pattern.size() - 1) ? end - (pattern.size() - 1) : from;
}

// Taken bytes stay at the front of the buffer until they are at least this many and more than
// half of it: moving the rest then costs less than what was taken, so taking N bytes unit by
// unit costs O(N) however many units one delivery holds.
constexpr std::size_t kCompactAfter = 4096;

}  // namespace

void ReplyReader::Append(std::string_view bytes) { buffer_.append(bytes); }

// The buffer is kept from reply to reply: taking the caller's string instead would throw that
// capacity away, and each large reply would grow a buffer from nothing again, touching fresh
// memory. Only a buffer too small for the bytes takes theirs over.
void ReplyReader::Append(std::string&& bytes) {
    if (Empty() && buffer_.capacity() < bytes.size()) {
        buffer_ = std::move(bytes);
        start_ = 0;
        resumeAt_ = replyLineAt_ = 0;  // what was searched is gone with it
    } else {
        buffer_.append(bytes);
    }
}

void ReplyReader::EmptyBuffer() noexcept {
    if (buffer_.capacity() > kKeptCapacity) {
        std::string().swap(buffer_);
    } else {
        buffer_.clear();
    }
    start_ = 0;
}

void ReplyReader::Clear() noexcept {
    EmptyBuffer();
    unit_ = Unit::none;
    resumeAt_ = 0;
    replyLineAt_ = 0;
    replyLines_ = 0;
    replyLongest_ = 0;
}

std::size_t ReplyReader::OpenLineLength() const noexcept {
    switch (unit_) {
        case Unit::line: return buffer_.size() - start_;
        case Unit::smtpReply: return buffer_.size() - replyLineAt_;
        case Unit::none:
        case Unit::terminator: break;
    }
    return buffer_.size() - start_;
}

std::size_t& ReplyReader::ResumeFor(Unit unit) {
    if (unit_ != unit) {
        unit_ = unit;
        resumeAt_ = start_;
        replyLineAt_ = start_;
        replyLines_ = 0;
        replyLongest_ = 0;
    }
    return resumeAt_;
}

std::string ReplyReader::Take(std::size_t length) {
    unit_ = Unit::none;
    replyLines_ = 0;
    replyLongest_ = 0;
    // A copy, so that the buffer keeps its capacity for the next reply.
    std::string unit = buffer_.substr(start_, length);
    start_ += length;
    if (start_ == buffer_.size()) {
        EmptyBuffer();
    } else if (start_ >= kCompactAfter && start_ > buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    resumeAt_ = replyLineAt_ = start_;
    return unit;
}

std::optional<std::string_view> ReplyReader::PeekLine() {
    std::size_t& from = ResumeFor(Unit::line);
    std::size_t end = buffer_.find(kLineEnd, from);
    if (end == std::string::npos) {
        from = ResumeAfterMiss(buffer_.size(), kLineEnd, start_);
        return std::nullopt;
    }
    from = end;
    return std::string_view(buffer_).substr(start_, end - start_);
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
            from = ResumeAfterMiss(buffer_.size(), kLineEnd, replyLineAt_);
            return std::nullopt;
        }
        std::string_view line(buffer_.data() + replyLineAt_, end - replyLineAt_);
        if (!IsContinuation(line)) {
            int code = LeadingNumber(line);
            return SmtpReply{code, Take(end + kLineEnd.size() - start_)};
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
        from = ResumeAfterMiss(buffer_.size(), kTerminator, start_);
        return std::nullopt;
    }
    return Take(at + kTerminator.size() - start_);
}

}  // namespace tessaline::net
