#pragma once
// A decoded view of one mail message, as a mail program shows it: the header fields unfolded and
// decoded, the date parsed, the text body picked and turned into UTF-8, and the attachments. The
// control's own rec properties stay as they are; this is the reading that a host shows its user.

#include <chrono>
#include <cstddef>
#include <functional>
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
    // The size of the contents, also where the view does not hold them (ViewOptions).
    std::size_t size = 0;

    std::size_t Size() const noexcept { return bytes.empty() ? size : bytes.size(); }
};

// How Parse reads a message. The defaults hold everything; a host that shows a message and
// fetches its files only when they are saved holds no more than what it shows.
struct ViewOptions {
    // Each attachment's bytes in Attachment::bytes. Without them the view holds each attachment's
    // name, type and size, and MessageView::ReadAttachments or AttachmentBytes reads the bytes
    // from the message when they are wanted.
    bool attachmentBytes = true;
    // The message copied into raw. Without it raw stays empty: for a caller that holds the
    // message already and would otherwise hold it twice.
    bool keepRaw = true;
    // The most of the text's bytes, as the message holds them, that the view reads; 0: all. A
    // longer text is cut after the line that ends nearest before the limit, and problems says so.
    std::size_t mostTextBytes = 0;
};

// The attachments' bytes as MessageView::ReadAttachments hands them over, one attachment after
// the other in the order of MessageView::attachments. A member left empty is not called.
struct AttachmentSink {
    // Attachment `index` begins: its name and type (its bytes and size are not yet known).
    std::function<void(std::size_t index, const Attachment& file)> begin;
    // The next piece of its contents, at most 64 KB; none for an empty file.
    std::function<void(std::string_view piece)> piece;
    // Attachment `index` has been given whole, `size` bytes.
    std::function<void(std::size_t index, std::size_t size)> end;
};

// One recipient of a delivery status report (multipart/report with a message/delivery-status
// part): what became of the message for that recipient, as the reporting server says.
struct DeliveryStatus {
    std::string recipient;          // Final-Recipient without its type ("rfc822;"); else Original-Recipient
    std::string originalRecipient;  // Original-Recipient (the ORCPT the sender gave), without its type
    std::string action;             // "failed", "delayed", "delivered", "relayed" or "expanded"
    std::string status;             // the status code, "5.1.1"
    std::string diagnostic;         // Diagnostic-Code without its type: the remote server's reply
    std::string remoteMta;          // Remote-MTA without its type
    std::string envelopeId;         // the report's Original-Envelope-Id (the sender's ENVID)
};

// Every string is UTF-8 except raw and the attachments' bytes, which are the bytes as they are.
// A malformed message never throws: it gets the best reading there is, and problems says what
// was wrong with it.
class TESSALINE_API MessageView {
public:
    // message: the message as the server holds it, with CR LF or LF line ends.
    static MessageView Parse(std::string_view message);
    static MessageView Parse(std::string_view message, const ViewOptions& options);
    // text: a TOP or RETR reply as the control downloads it: the status line "+OK ...", the
    // message with every line that begins with "." given one more, and the line "." that ends
    // it. The status line and that end are taken off and the lines restored before parsing.
    static MessageView FromRetrieved(std::string_view text);

    // The bytes of the attachments of message (as Parse reads it, with any options), read from it
    // again, one attachment at a time: only one piece of one attachment is held at once. What the
    // sink throws ends the reading and is thrown on.
    static void ReadAttachments(std::string_view message, const AttachmentSink& sink);
    // The bytes of attachments[index] of message, the same as Parse gives it in
    // Attachment::bytes; nothing where the message has no attachment `index`.
    static std::optional<std::string> AttachmentBytes(std::string_view message, std::size_t index);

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

    // Where the message is a delivery status report: one entry for each recipient it reports on.
    std::vector<DeliveryStatus> deliveryStatus;

    std::string raw;                    // the message as the server holds it (see ViewOptions)
    std::vector<std::string> problems;  // what was wrong, one sentence each; empty when nothing
};

}  // namespace tessaline
