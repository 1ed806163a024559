#pragma once
// Keeping the mail a retrieval downloads: a delivery target takes each message as soon as it
// has arrived whole, before its DELE may go out, and says whether it kept it. A message is
// deleted on the server only when its delivery succeeded (Options::deliver).
//
//     tessaline::Options options;
//     options.deliver = tessaline::MaildirDelivery("/home/alice/Mail/inbox");
//     tessaline::Qorvane ctl(options);
//     ctl.FlgDelete = true;   // safe now: only what the Maildir holds is deleted
//     ctl.GetMail();
//
// The targets here write the message as a Unix mail program keeps it: LF line ends, the dots
// the server doubled taken back. A host's own target is any function of this shape.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tessaline/export.hpp>

namespace tessaline {

// A message that has arrived whole, as the target gets it.
struct IncomingMessage {
    int number = 0;         // its number on the server
    int row = 0;            // its row in the table, from 1
    std::string_view uid;   // its unique id where the server listed ids (Options::knownUids); "" otherwise
    std::string_view text;  // header, empty line and body as the server holds them: CR LF lines,
                            // no status line, no terminator, no doubled dots
};

// What a target did with one message.
struct DeliveryResult {
    bool delivered = false;  // kept whole: the server may delete it once the target has synced
    std::string detail;      // where it went (a file), or why it was not kept
};

// Where the mail goes: a function that keeps one message, and, for a target that makes its
// messages durable in one step for many (a Maildir syncs its folder once), the step itself. The
// control runs that step once after the last delivery and before the first DELE goes out; a
// host that records elsewhere what was delivered runs it first too (Sync). Any function of the
// shape DeliveryResult(const IncomingMessage&) is a target whose every delivery is durable when
// it returns.
class DeliveryTarget {
public:
    using Deliver = std::function<DeliveryResult(const IncomingMessage&)>;
    using SyncStep = std::function<std::string()>;  // "" when all delivered is durable, otherwise why not

    DeliveryTarget() = default;
    DeliveryTarget(std::nullptr_t) {}  // NOLINT: no target, as for a std::function
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, DeliveryTarget> &&
                 std::is_invocable_r_v<DeliveryResult, F&, const IncomingMessage&>)
    DeliveryTarget(F deliver) : deliver_(std::move(deliver)) {}  // NOLINT: a function is a target
    DeliveryTarget(Deliver deliver, SyncStep sync) : deliver_(std::move(deliver)), sync_(std::move(sync)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(deliver_); }
    DeliveryResult operator()(const IncomingMessage& message) const { return deliver_(message); }
    std::string Sync() const { return sync_ ? sync_() : std::string(); }

private:
    Deliver deliver_;
    SyncStep sync_;
};

// Into a Maildir: the message is written into FOLDER/tmp under a name of its own, synced, then
// linked into FOLDER/new, so that a reader never sees part of a message; Sync syncs FOLDER/new,
// once for all the messages delivered since, after which a power cut loses none of them. FOLDER (with the folders it lies in)
// and its tmp, new and cur are made (mode 0700) where they are missing.
TESSALINE_API DeliveryTarget MaildirDelivery(std::string folder);

// Appended to an mbox file (mboxrd: a "From " line before each message, every body line that
// begins with ">*From " quoted with one more ">", an empty line after it). The file is locked
// for the append with fcntl and with a dotlock (FILE.lock, as mail readers and delivery agents
// take it), synced before the lock goes; a lock another writer holds for longer than
// `lockWait` fails the delivery. A failed append is cut back off, leaving the file as it was.
TESSALINE_API DeliveryTarget MboxDelivery(std::string file,
                                          std::chrono::milliseconds lockWait = std::chrono::seconds(30));

// Handed to a delivery agent (procmail, maildrop, dovecot-lda, ...): `command` is run without a
// shell, the message on its standard input; exit status 0 is delivered, anything else (75,
// EX_TEMPFAIL, among them) is not. One that has not ended within `limit` is ended (its whole
// process group) and the message is not delivered.
TESSALINE_API DeliveryTarget MdaDelivery(std::vector<std::string> command,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// The message with LF line ends, as the targets above write it: each CR LF becomes LF.
TESSALINE_API std::string UnixLines(std::string_view text);

}  // namespace tessaline
