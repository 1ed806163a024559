// The decoded message view on arbitrary messages, read both as they lie on the server and as a
// POP3 reply carries them. Every reading must keep the view's promises: every string but raw and
// the attachments' bytes is valid UTF-8, a header value is one line, every problem is one short
// sentence, and nothing grows out of proportion to the message (undoing base64 or
// quoted-printable only shortens, an attached message is its own text). The same message sent as
// a reply (dot-stuffed, with its status line and terminator) must read exactly as the message
// itself.

#include <tessaline/message_view.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/text_checks.hpp"

namespace tessaline::fuzzing {
namespace {

// Each problem is a sentence made of a few words and a quoted piece of the message of at most 60
// bytes; the longest of them is far below this.
constexpr std::size_t kLongestProblem = 300;

void CheckHeaderText(std::string_view text, std::string_view what) {
    Require(IsValidUtf8(text), what);
    Require(!HasLineBreak(text), what);
}

void CheckMailbox(const Mailbox& mailbox) {
    CheckHeaderText(mailbox.name, "a display name is one line of valid UTF-8");
    CheckHeaderText(mailbox.address, "an address is one line of valid UTF-8");
}

void CheckView(const MessageView& view, std::size_t inputSize) {
    CheckMailbox(view.from);
    for (const Mailbox& mailbox : view.to) CheckMailbox(mailbox);
    for (const Mailbox& mailbox : view.cc) CheckMailbox(mailbox);
    CheckHeaderText(view.subject, "the subject is one line of valid UTF-8");
    CheckHeaderText(view.dateText, "the date's text is one line of valid UTF-8");
    CheckHeaderText(view.messageId, "the Message-ID is one line of valid UTF-8");
    Require(!view.date || !view.dateText.empty(), "a date is parsed only from a Date field");
    Require(IsValidUtf8(view.text), "the text is valid UTF-8");
    Require(view.raw.size() <= inputSize, "the message is no longer than what was read");

    std::size_t attached = 0;
    for (const Attachment& file : view.attachments) {
        CheckHeaderText(file.fileName, "a file name is one line of valid UTF-8");
        CheckHeaderText(file.contentType, "a content type is one line of valid UTF-8");
        Require(!file.contentType.empty(), "every attachment has a content type");
        for (const char c : file.contentType) Require(!(c >= 'A' && c <= 'Z'), "a content type is in small letters");
        attached += file.Size();
    }
    // Decoding only shortens a part, an attached message is written out as the text it was; the
    // factor leaves room for the header GMime writes anew for an attached message.
    Require(attached <= 2 * view.raw.size() + 1024, "the attachments add up to no more than the message");
    // Any charset's bytes become at most three bytes of UTF-8 each (U+FFFD for a byte that is no
    // character); HTML only loses its markup.
    Require(view.text.size() <= 3 * view.raw.size() + 64, "the text within proportion to the message");

    for (const std::string& problem : view.problems) {
        Require(!problem.empty() && problem.size() < kLongestProblem, "each problem is short");
        Require(IsValidUtf8(problem), "each problem is valid UTF-8");
        Require(!HasControl(problem), "a problem holds no control characters");
    }
}

// The message as the server sends it in answer to RETR: the status line, each line that begins
// with "." given one more, and the line "." at the end.
std::string AsReply(std::string_view message) {
    std::string reply = "+OK 1234 octets\r\n";
    for (std::size_t at = 0; at < message.size();) {
        std::size_t end = message.find('\n', at);
        end = end == std::string_view::npos ? message.size() : end + 1;
        if (message[at] == '.') reply += '.';
        reply.append(message.substr(at, end - at));
        at = end;
    }
    return reply + ".\r\n";
}

bool SameAttachments(const MessageView& a, const MessageView& b) {
    if (a.attachments.size() != b.attachments.size()) return false;
    for (std::size_t i = 0; i < a.attachments.size(); ++i) {
        const Attachment& x = a.attachments[i];
        const Attachment& y = b.attachments[i];
        if (x.fileName != y.fileName || x.contentType != y.contentType || x.bytes != y.bytes) return false;
    }
    return true;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const MessageView parsed = MessageView::Parse(input);
    Require(parsed.raw == input, "a parsed message keeps its raw text");
    CheckView(parsed, size);

    // The light view lists the same files with the same sizes, and the bytes read from the
    // message again, in pieces or one file alone, are the full view's.
    ViewOptions light;
    light.attachmentBytes = false;
    light.keepRaw = false;
    const MessageView shown = MessageView::Parse(input, light);
    Require(shown.raw.empty() && shown.text == parsed.text && shown.problems == parsed.problems,
            "the light view reads as the full one");
    Require(shown.attachments.size() == parsed.attachments.size(), "the light view lists the same files");
    std::vector<std::string> pieced;
    AttachmentSink sink;
    sink.begin = [&pieced](std::size_t, const Attachment&) { pieced.emplace_back(); };
    sink.piece = [&pieced](std::string_view piece) { pieced.back() += piece; };
    MessageView::ReadAttachments(input, sink);
    Require(pieced.size() == parsed.attachments.size(), "every file is read again");
    for (std::size_t i = 0; i < parsed.attachments.size() && i < pieced.size(); ++i) {
        Require(shown.attachments[i].bytes.empty() && shown.attachments[i].Size() == parsed.attachments[i].bytes.size(),
                "a file's size is known without its bytes");
        Require(pieced[i] == parsed.attachments[i].bytes, "a file read again in pieces is the full view's");
    }
    if (!parsed.attachments.empty())
        Require(MessageView::AttachmentBytes(input, parsed.attachments.size() - 1) == parsed.attachments.back().bytes,
                "a file read alone is the full view's");

    // The input as a reply of its own: whatever its first line, it must not break the reading.
    const MessageView retrieved = MessageView::FromRetrieved(input);
    CheckView(retrieved, size);

    // A message whose last line is ended goes through the reply form unchanged; one that is not
    // would be ended by the terminator's line break, so is left out here.
    if (!input.empty() && input.back() != '\n') return;
    const MessageView unstuffed = MessageView::FromRetrieved(AsReply(input));
    Require(unstuffed.raw == input, "a reply's message is the message, its dots restored");
    Require(unstuffed.subject == parsed.subject && unstuffed.text == parsed.text && unstuffed.from == parsed.from &&
                unstuffed.to == parsed.to && unstuffed.date == parsed.date && unstuffed.messageId == parsed.messageId,
            "a reply reads as its message");
    Require(SameAttachments(unstuffed, parsed), "a reply's attachments are its message's");
    Require(unstuffed.problems == parsed.problems, "a well-formed reply adds no problem to its message's");
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
