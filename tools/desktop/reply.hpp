#pragma once
// What a new message starts as when the user answers or passes on one they got: the
// recipients, the subject, the text with the original quoted, and the Message-IDs that keep the
// answer in the original's thread. Also the reading of the address fields the user types. Plain
// functions without Qt, so that the rules can be checked on their own.

#include <string>
#include <string_view>
#include <vector>

#include <tessaline/message_view.hpp>

namespace tessaline::desktop {

// A message being written, as the compose window starts it.
struct Composed {
    std::vector<tessaline::Mailbox> to;
    std::vector<tessaline::Mailbox> cc;
    std::string subject;
    std::string text;
    std::string inReplyTo;                           // the Message-ID answered, without angle brackets
    std::vector<std::string> references;             // the thread, oldest first, without angle brackets
    std::vector<tessaline::Attachment> attachments;  // a forward keeps the original's
};

// Reply: to the original's Reply-To where it has one, else to its sender. A message the user
// sent themselves (From is `ownAddress`) is answered to its recipients instead.
Composed ReplyTo(const tessaline::MessageView& original, std::string_view ownAddress);
// Reply all: the Reply address, then the original's To and Cc, without `ownAddress` and without
// an address twice (compared without regard to case).
Composed ReplyToAll(const tessaline::MessageView& original, std::string_view ownAddress);
// Forward: no recipient yet; the original's header and text below a "Forwarded message" line,
// and its attachments.
Composed Forward(const tessaline::MessageView& original);

// "Re: " before the subject unless it is already an answer ("Re:", "RE:", "Aw:", "Sv:", ...).
std::string ReplySubject(std::string_view subject);
// "Fwd: " before the subject unless it is already a forward ("Fwd:", "Fw:", "WG:").
std::string ForwardSubject(std::string_view subject);
// Every line with "> " before it (">" alone on an empty line, and before a line quoted already,
// so that "> a" becomes ">> a").
std::string Quote(std::string_view text);
// "On Mon, 1 Jan 2024 at 12:00, Jörg Müller wrote:", in the sender's own time; without a date,
// "Jörg Müller wrote:".
std::string Attribution(const tessaline::MessageView& original);
// The References of an answer: the original's (or, without them, its In-Reply-To) and then its
// own Message-ID. A long thread keeps its first message and the last ones, `limit` in all.
std::vector<std::string> ReplyReferences(const tessaline::MessageView& original, std::size_t limit = 12);

// The address fields as the user types them: mailboxes separated by commas, each an address or
// a name and an address in angle brackets ("Jörg Müller <joerg@example.test>", with quotes
// where the name holds a comma). Empty entries (a trailing comma) are passed by.
struct AddressList {
    std::vector<tessaline::Mailbox> mailboxes;
    std::string malformed;  // the first entry that is no address, as typed; "" when all are
};
AddressList ParseAddresses(std::string_view text);
// local-part@domain, as SMTP takes it: the local part a dot-atom or a quoted string, the domain
// names of letters, digits and hyphens between dots (or an address literal in brackets).
bool IsAddress(std::string_view address);
// "Name <address>", the name quoted where it holds characters that an address field would read
// otherwise; the address alone without a name.
std::string FormatMailbox(const tessaline::Mailbox& mailbox);
std::string FormatMailboxes(const std::vector<tessaline::Mailbox>& mailboxes);

}  // namespace tessaline::desktop
