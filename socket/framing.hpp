#pragma once
// Reply framing for both mail protocols: the bytes of one connection gathered and handed out as
// whole units (a line up to CR LF, a multi-line SMTP reply, a POP3 answer up to its terminator).
// Each search resumes where the previous one stopped, so gathering N bytes costs O(N) however
// they are cut.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::net {

// A complete SMTP reply.
struct SmtpReply {
    int code = 0;      // the number its last line starts with (at most five digits); 0 when none
    std::string text;  // every line of the reply, each with its CR LF
};

class ReplyReader {
public:
    void Append(std::string_view bytes);
    // Takes the bytes over without a copy only when the buffer kept from earlier replies is too
    // small for them.
    void Append(std::string&& bytes);

    // The first line, with its CR LF; nothing until a CR LF has come.
    std::optional<std::string> TakeLine();
    // The first line without taking it (without its CR LF).
    std::optional<std::string_view> PeekLine();
    // The first SMTP reply: lines up to one that is not a continuation ("250-...").
    std::optional<SmtpReply> TakeSmtpReply();
    // Everything up to and including the first CR LF "." CR LF: a multi-line POP3 answer, its
    // status line included.
    std::optional<std::string> TakeThroughTerminator();

    std::string_view Buffered() const noexcept { return std::string_view(buffer_).substr(start_); }
    // The length of the line still without its CR LF: what a line limit is held against. It
    // counts from the last search (call it after a Take or Peek that found nothing).
    std::size_t OpenLineLength() const noexcept;
    // The lines of the SMTP reply gathered so far, the open one not counted.
    std::size_t ReplyLinesSoFar() const noexcept { return replyLines_; }
    // The longest of those lines, without its CR LF.
    std::size_t LongestReplyLineSoFar() const noexcept { return replyLongest_; }
    bool Empty() const noexcept { return start_ == buffer_.size(); }
    // Empties the buffer, keeping its memory for the next reply unless it grew past
    // kKeptCapacity.
    void Clear() noexcept;
    std::size_t Capacity() const noexcept { return buffer_.capacity(); }

    // A buffer that grew larger than this for one reply gives its memory back once it is empty;
    // smaller ones are kept, so that replies of a megabyte or two do not allocate anew each time.
    static constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;

private:
    enum class Unit { none, line, smtpReply, terminator };
    // Where the search for `unit` starts; a search for another kind starts over.
    std::size_t& ResumeFor(Unit unit);
    std::string Take(std::size_t length);
    void EmptyBuffer() noexcept;

    std::string buffer_;
    std::size_t start_ = 0;        // where the bytes not yet taken start
    Unit unit_ = Unit::none;
    std::size_t resumeAt_ = 0;     // no end of the unit starts before this
    std::size_t replyLineAt_ = 0;  // SMTP: where the reply's line still to be judged starts
    std::size_t replyLines_ = 0;   // SMTP: continuation lines of the reply so far
    std::size_t replyLongest_ = 0; // SMTP: the longest of them
};

}  // namespace tessaline::net
