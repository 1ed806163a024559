#pragma once
// A decoded view of one mail message, as a mail program shows it: the header fields unfolded and
// decoded, the date parsed, the text body picked and turned into UTF-8, and the attachments. The
// control's own rec properties stay as they are; this is the reading that a host shows its user.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/export.hpp>

namespace tessaline {

// One mailbox of an address field: the display name (decoded; empty when there is none) and the
// address itself ("alice@example.com").
struct Mailbox {
    std::string name;
    std::string address;

    friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// The moment a Date field names, and the offset of the sender's zone from UTC ("+0200" is 120
// minutes; "-0000" and the zone names "GMT" and "UT" are 0). The sender's wall-clock time is
// time + zoneOffset.
struct MessageDate {
    std::chrono::sys_seconds time{};
    std::chrono::minutes zoneOffset{0};

    friend bool operator==(const MessageDate&, const MessageDate&) = default;
};

// A part of the message that is a file rather than its text.
struct Attachment {
    std::string fileName;     // decoded, UTF-8; empty when the part names none
    std::string contentType;  // type and subtype in lower case, "application/pdf"
    std::string bytes;        // the contents, their transfer encoding undone

    std::size_t Size() const noexcept { return bytes.size(); }
};

// Every string is UTF-8 except raw and the attachments' bytes, which are the bytes as they are.
// A malformed message never throws: it gets the best reading there is, and problems says what
// was wrong with it.
class TESSALINE_API MessageView {
public:
    // message: the message as the server holds it, with CR LF or LF line ends.
    static MessageView Parse(std::string_view message);
    // text: a TOP or RETR reply as the control downloads it: the status line "+OK ...", the
    // message with every line that begins with "." given one more, and the line "." that ends
    // it. The status line and that end are taken off and the lines restored before parsing.
    static MessageView FromRetrieved(std::string_view text);

    // The header fields, only where a header line begins with the field's name.
    Mailbox from;                  // the first mailbox of From; empty when there is none
    std::vector<Mailbox> to;       // the members of groups are listed as mailboxes of their own
    std::vector<Mailbox> cc;
    std::string subject;
    std::optional<MessageDate> date;  // empty when Date is missing or is no date
    std::string dateText;             // the Date field as written, unfolded; empty when missing
    std::string messageId;            // without its angle brackets

    // The text a mail reader shows: the first text/plain part that is not an attachment (of a
    // multipart/related, only in its root part), else the first text/html part turned into plain
    // text. A text without header, or a multipart that cannot be split (no boundary), is shown
    // as it is. Its line ends are LF.
    std::string text;
    // Every other part that is a file: marked as an attachment, named, or of a type that is not
    // text/plain or text/html. An attached message is one attachment.
    std::vector<Attachment> attachments;

    std::string raw;                    // the message as the server holds it
    std::vector<std::string> problems;  // what was wrong, one sentence each; empty when nothing
};

}  // namespace tessaline
