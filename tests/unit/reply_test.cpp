// What an answer or a forward starts as: recipients, subject, quoted text and the thread's
// Message-IDs, from messages as they arrive; and the address fields as the user types them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/desktop/reply.hpp"

namespace {

using tessaline::Mailbox;
using tessaline::MessageView;
using namespace tessaline::desktop;

// The header must end with its own CRLF: the one added here makes the blank line that closes it.
// Without that ending the body would be read as more header.
MessageView Message(const std::string& header, const std::string& body = "Hello\r\n") {
    return MessageView::Parse(header + "\r\n" + body);
}

// Drops the display names but keeps order and letter case, so a comparison also checks which
// spelling of a doubled address survived.
std::vector<std::string> AddressesOf(const std::vector<Mailbox>& mailboxes) {
    std::vector<std::string> addresses;
    for (const Mailbox& m : mailboxes) addresses.push_back(m.address);
    return addresses;
}

// The two prefixes are judged apart. "Fwd: Lunch" still gets "Re: " when answered but nothing more
// when forwarded, and "Re: Lunch" the other way round. A prefix that counts stays as it was
// written, so "RE:" is not turned into "Re:".
TEST(ReplySubject, PrefixedOnceAndOtherLanguagesSeenAsAnswers) {
    const struct {
        const char* subject;
        const char* reply;
        const char* forward;
    } cases[] = {
        {"Lunch", "Re: Lunch", "Fwd: Lunch"},
        {"Re: Lunch", "Re: Lunch", "Fwd: Re: Lunch"},
        {"RE: Lunch", "RE: Lunch", "Fwd: RE: Lunch"},
        {"re : Lunch", "re : Lunch", "Fwd: re : Lunch"},
        {"Aw: Mittag", "Aw: Mittag", "Fwd: Aw: Mittag"},
        {"Re[3]: Lunch", "Re[3]: Lunch", "Fwd: Re[3]: Lunch"},
        {"Fwd: Lunch", "Re: Fwd: Lunch", "Fwd: Lunch"},
        {"FW: Lunch", "Re: FW: Lunch", "FW: Lunch"},
        {"WG: Mittag", "Re: WG: Mittag", "WG: Mittag"},
        // Words that begin like a prefix are no prefix.
        {"Referral", "Re: Referral", "Fwd: Referral"},
        {"Review: the plan", "Re: Review: the plan", "Fwd: Review: the plan"},
        {"Fwdnote", "Re: Fwdnote", "Fwd: Fwdnote"},
        {"  Lunch  ", "Re: Lunch", "Fwd: Lunch"},
    };
    // The subject is printed with a failure, since the rows have no other name.
    for (const auto& c : cases) {
        EXPECT_EQ(ReplySubject(c.subject), c.reply) << c.subject;
        EXPECT_EQ(ForwardSubject(c.subject), c.forward) << c.subject;
    }
}

TEST(Quote, EveryLineMarkedAndQuotesNested) {
    // The empty line in the middle becomes a bare ">" without a trailing space. A line that is
    // already quoted gets ">" without a space, so "> two" gives ">> two". The empty lines at the
    // end are dropped, not quoted.
    EXPECT_EQ(Quote("one\n\n> two\nthree\n\n\n"), "> one\n>\n>> two\n> three\n");
    // CRLF comes out as a plain line feed, with no carriage return left before it.
    EXPECT_EQ(Quote("crlf\r\nlines\r\n"), "> crlf\n> lines\n");
    // Empty text still gives one marked line, not an empty string.
    EXPECT_EQ(Quote(""), ">\n");
}

// Each row holds one received header and what both kinds of answer make of it. In the "reply-to
// wins" row Bob, the sender, is missing from both results, as Reply-To replaces From instead of
// adding to it.
TEST(Reply, RecipientsByKind) {
    const std::string own = "alice@example.test";
    const struct {
        const char* name;
        std::string header;
        std::vector<std::string> replyTo;
        std::vector<std::string> allTo;
        std::vector<std::string> allCc;
    } cases[] = {
        {"sender",
         "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\n",
         {"bob@example.test"},
         {"bob@example.test"},
         {}},
        {"reply-to wins",
         "From: bob@example.test\r\nReply-To: list@example.test, =?UTF-8?Q?J=C3=B6rg?= <joerg@example.test>\r\n"
         "To: alice@example.test\r\n",
         {"list@example.test", "joerg@example.test"},
         {"list@example.test", "joerg@example.test"},
         {}},
        // The user's own address in any case, and an address twice, appear once or not at all.
        {"all without self or twice",
         "From: bob@example.test\r\nTo: ALICE@Example.Test, carol@example.test, Bob@example.test\r\n"
         "Cc: dave@example.test, alice@example.test, CAROL@example.test\r\n",
         {"bob@example.test"},
         {"bob@example.test", "carol@example.test"},
         {"dave@example.test"}},
        // A message the user sent: the answer goes on to its recipients, not back to the user.
        {"own message",
         "From: Alice <Alice@example.test>\r\nTo: bob@example.test\r\nCc: carol@example.test\r\n",
         {"bob@example.test"},
         {"bob@example.test"},
         {"carol@example.test"}},
    };
    for (const auto& c : cases) {
        const MessageView original = Message(c.header);
        const Composed reply = ReplyTo(original, own);
        EXPECT_EQ(AddressesOf(reply.to), c.replyTo) << c.name;
        // The plain answer leaves Cc empty even where the original has one, as in the last two
        // rows.
        EXPECT_TRUE(reply.cc.empty()) << c.name;
        const Composed all = ReplyToAll(original, own);
        // Third row, traced: the sender Bob comes first, ALICE is dropped as the user, carol
        // stays, and the second Bob is dropped. From Cc, alice goes as the user and CAROL because
        // To already holds her, which leaves dave. Addresses are compared without regard to case,
        // and the first spelling met is kept.
        EXPECT_EQ(AddressesOf(all.to), c.allTo) << c.name;
        EXPECT_EQ(AddressesOf(all.cc), c.allCc) << c.name;
    }
    // The names come decoded, ready for the To field.
    const Composed decoded = ReplyTo(Message(cases[1].header), own);
    // This uses the "reply-to wins" row by its index, so a row put in before it would break the
    // check. The encoded word has become the UTF-8 bytes of the name.
    EXPECT_EQ(FormatMailboxes(decoded.to), "list@example.test, J\xC3\xB6rg <joerg@example.test>");
}

TEST(Reply, QuotesUnderTheSendersOwnTime) {
    // 23:30 two hours west of UTC is already the next day in UTC: the sender's day is shown.
    const MessageView original = Message(
        "From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg@example.test>\r\nTo: alice@example.test\r\n"
        "Date: Mon, 1 Jan 2024 23:30:00 -0200\r\nSubject: Plan\r\nMessage-ID: <m3@example.test>\r\n",
        "First line\r\n> earlier\r\n");
    const Composed reply = ReplyTo(original, "alice@example.test");
    EXPECT_EQ(reply.subject, "Re: Plan");
    // Two line ends come before the attribution, so the text opens with empty lines above the
    // quote. The body goes through the same marking as in the Quote test: "> earlier" turns into
    // ">> earlier".
    EXPECT_EQ(reply.text,
              "\n\nOn Mon, 1 Jan 2024 at 23:30, J\xC3\xB6rg M\xC3\xBCller wrote:\n> First line\n>> earlier\n");
    // The id is kept without its angle brackets, as the lists of references below are.
    EXPECT_EQ(reply.inReplyTo, "m3@example.test");
    EXPECT_TRUE(reply.attachments.empty());
    // Without a date or a name: the address alone.
    EXPECT_EQ(Attribution(Message("From: bob@example.test\r\n")), "bob@example.test wrote:");
}

// The original's own id goes last, after its References. In-Reply-To fills in where References is
// missing and adds no second b@x where both name it. An original without an id leaves the list as
// it was.
TEST(Reply, ReferencesContinueTheThreadWithinBounds) {
    const struct {
        const char* name;
        std::string header;
        std::vector<std::string> references;
    } cases[] = {
        {"first answer", "Message-ID: <a@x>\r\n", {"a@x"}},
        {"references kept, folded",
         "Message-ID: <c@x>\r\nReferences: <a@x>\r\n <b@x>\r\nIn-Reply-To: <b@x>\r\n",
         {"a@x", "b@x", "c@x"}},
        {"in-reply-to without references", "Message-ID: <c@x>\r\nIn-Reply-To: <b@x>\r\n", {"b@x", "c@x"}},
        {"no message-id", "References: <a@x>\r\n", {"a@x"}},
        {"own id listed already", "Message-ID: <b@x>\r\nReferences: <a@x> <b@x>\r\n", {"a@x", "b@x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplyReferences(Message(c.header)), c.references) << c.name;

    // Thirty messages deep: the first of the thread, then the last eleven, the original last.
    std::string references = "References:";
    // Builds one long unfolded header line, " <r0@x>" up to " <r29@x>", with the oldest message
    // first.
    for (int i = 0; i < 30; ++i) references += " <r" + std::to_string(i) + "@x>";
    // Thirty references and the original's id make 31, of which 12 are kept: r0, then r20 to r29,
    // then last@x. The ids r1 to r19 fall out of the middle, so both the start of the thread and
    // its newest part stay.
    const std::vector<std::string> bounded = ReplyReferences(Message(references + "\r\nMessage-ID: <last@x>\r\n"));
    // An ASSERT, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(bounded.size(), 12u);
    EXPECT_EQ(bounded.front(), "r0@x");
    EXPECT_EQ(bounded[1], "r20@x");
    EXPECT_EQ(bounded[10], "r29@x");
    EXPECT_EQ(bounded.back(), "last@x");
    // The answer to all carries the same shortened list, so the bound holds for a whole composed
    // message and not just for the helper.
    EXPECT_EQ(ReplyToAll(Message(references + "\r\nMessage-ID: <last@x>\r\n"), "a@x").references, bounded);
}

TEST(Forward, HeaderTextAndFilesKeptWithoutThreading) {
    const MessageView original = MessageView::Parse(
        "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nCc: \"Smith, Carol\" <carol@example.test>\r\n"
        "Date: Tue, 2 Jan 2024 09:00:00 +0000\r\nSubject: Notes\r\nMessage-ID: <n@example.test>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n"
        "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=notes.pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n");
    // Forward takes no address of the user, unlike the two answers, as it fills in no recipients.
    const Composed forward = Forward(original);
    EXPECT_TRUE(forward.to.empty());
    EXPECT_EQ(forward.subject, "Fwd: Notes");
    // The header lines come in the order From, Date, Subject, To, Cc, though the original has To
    // and Cc before Date. A name with a comma keeps its quotes. The body follows unmarked, without
    // the ">" of an answer, and its CRLF becomes a line feed.
    EXPECT_EQ(forward.text,
              "\n\n---------- Forwarded message ----------\nFrom: Bob <bob@example.test>\n"
              "Date: Tue, 2 Jan 2024 09:00:00 +0000\nSubject: Notes\nTo: alice@example.test\n"
              "Cc: \"Smith, Carol\" <carol@example.test>\n\nSee the file.\n");
    // Stops here if the file was lost, since the next lines index the first attachment.
    ASSERT_EQ(forward.attachments.size(), 1u);
    EXPECT_EQ(forward.attachments[0].fileName, "notes.pdf");
    // The attachment is held as decoded bytes, not as the base64 text of the original part.
    EXPECT_EQ(forward.attachments[0].bytes, "%PDF-1.4\n");
    // The original does have a Message-ID, so these empty fields show that a forward starts a
    // thread of its own.
    EXPECT_TRUE(forward.inReplyTo.empty());
    EXPECT_TRUE(forward.references.empty());
}

TEST(Addresses, TypedFieldsReadOrRefusedByEntry) {
    // In the row with the umlauts the "c" is written \x63 because a hex escape takes in every hex
    // digit that follows: \xBC with a plain "c" after it would be read as one escape.
    const struct {
        const char* typed;
        std::vector<Mailbox> mailboxes;
        const char* malformed;
    } cases[] = {
        {"", {}, ""},
        {"bob@example.test", {{"", "bob@example.test"}}, ""},
        {" bob@example.test , Carol <carol@example.test>,",
         {{"", "bob@example.test"}, {"Carol", "carol@example.test"}},
         ""},
        {"\"Smith, Carol\" <carol@example.test>; dave@[192.0.2.1]",
         {{"Smith, Carol", "carol@example.test"}, {"", "dave@[192.0.2.1]"}},
         ""},
        {"\"odd person\"@example.test", {{"", "\"odd person\"@example.test"}}, ""},
        {"J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC\x63her.example>",
         {{"J\xC3\xB6rg", "j\xC3\xB6rg@b\xC3\xBC\x63her.example"}},
         ""},
        // The first malformed entry is named as typed; the ones before it were read.
        {"bob@example.test, carol@@example.test, x", {{"", "bob@example.test"}}, "carol@@example.test"},
        {"bob", {}, "bob"},
        {"bob smith@example.test", {}, "bob smith@example.test"},
        {"Bob <bob@example.test", {}, "Bob <bob@example.test"},
        {"<>", {}, "<>"},
        {"bob@-example.test", {}, "bob@-example.test"},
        {"bob@example..test", {}, "bob@example..test"},
        {"bob.@example.test", {}, "bob.@example.test"},
        {"bob@example.test.", {}, "bob@example.test."},
        {"bob@exa_mple.test", {}, "bob@exa_mple.test"},
        {"@example.test", {}, "@example.test"},
    };
    for (const auto& c : cases) {
        const AddressList list = ParseAddresses(c.typed);
        EXPECT_EQ(list.mailboxes, c.mailboxes) << c.typed;
        EXPECT_EQ(list.malformed, c.malformed) << c.typed;
    }
}

TEST(Addresses, FormattedNamesReadBackTheSame) {
    // One name for each way of writing: none at all, one that can stand bare, one with a comma,
    // and one with a dot and quotes inside.
    const std::vector<Mailbox> mailboxes{{"", "a@example.test"},
                                         {"Bob Jones", "b@example.test"},
                                         {"Smith, Carol", "c@example.test"},
                                         {"D. \"Dee\" O'Neil", "d@example.test"}};
    const std::string text = FormatMailboxes(mailboxes);
    // Quotes are added where the name needs them. Left bare, the comma in "Smith, Carol" would
    // split one mailbox into two entries when read back, and the inner quotes get a backslash so
    // that they do not end the name early.
    EXPECT_EQ(text,
              "a@example.test, Bob Jones <b@example.test>, \"Smith, Carol\" <c@example.test>, "
              "\"D. \\\"Dee\\\" O'Neil\" <d@example.test>");
    const AddressList back = ParseAddresses(text);
    // Compares names as well as addresses, so the quotes and backslashes added for the text must
    // be gone again.
    EXPECT_EQ(back.mailboxes, mailboxes);
    EXPECT_EQ(back.malformed, "");
}

}  // namespace
