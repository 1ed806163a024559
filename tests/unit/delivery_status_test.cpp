// Delivery status reports as the decoded view reads them (MessageView::deliveryStatus): the
// shapes Postfix and Exim send, several recipients, folded fields, and messages that are no
// report.

#include <gtest/gtest.h>

#include <tessaline/message_view.hpp>

namespace tessaline {
namespace {

// A Postfix bounce: a text for people, the status part, and the returned message's header.
const std::string kPostfixBounce =
    "Return-Path: <>\r\n"
    "From: MAILER-DAEMON@mail.example.com (Mail Delivery System)\r\n"
    "Subject: Undelivered Mail Returned to Sender\r\n"
    "To: alice@example.com\r\n"
    "Auto-Submitted: auto-replied\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"4F2A12345.1767474000/mail.example.com\"\r\n"
    "Message-Id: <20270103210000.5C0E112346@mail.example.com>\r\n"
    "\r\n"
    "This is a MIME-encapsulated message.\r\n"
    "\r\n"
    "--4F2A12345.1767474000/mail.example.com\r\n"
    "Content-Description: Notification\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "This is the mail system at host mail.example.com.\r\n"
    "\r\n"
    "I'm sorry to have to inform you that your message could not\r\n"
    "be delivered to one or more recipients.\r\n"
    "\r\n"
    "--4F2A12345.1767474000/mail.example.com\r\n"
    "Content-Description: Delivery report\r\n"
    "Content-Type: message/delivery-status\r\n"
    "\r\n"
    "Reporting-MTA: dns; mail.example.com\r\n"
    "X-Postfix-Queue-ID: 4F2A12345\r\n"
    "X-Postfix-Sender: rfc822; alice@example.com\r\n"
    "Arrival-Date: Sun,  3 Jan 2027 21:00:00 +0000 (UTC)\r\n"
    "Original-Envelope-Id: queue-17\r\n"
    "\r\n"
    "Final-Recipient: rfc822; nobody@example.org\r\n"
    "Original-Recipient: rfc822;Nobody@example.org\r\n"
    "Action: failed\r\n"
    "Status: 5.1.1\r\n"
    "Remote-MTA: dns; mx.example.org\r\n"
    "Diagnostic-Code: smtp; 550 5.1.1 <nobody@example.org>: Recipient address\r\n"
    "    rejected: User unknown in local recipient table\r\n"
    "\r\n"
    "Final-Recipient: rfc822; slow@example.net\r\n"
    "Original-Recipient: rfc822;slow@example.net\r\n"
    "Action: delayed\r\n"
    "Status: 4.4.1\r\n"
    "Diagnostic-Code: X-Postfix; connect to mx.example.net[192.0.2.7]:25: Connection\r\n"
    "    timed out\r\n"
    "\r\n"
    "--4F2A12345.1767474000/mail.example.com\r\n"
    "Content-Description: Undelivered Message Headers\r\n"
    "Content-Type: text/rfc822-headers\r\n"
    "\r\n"
    "From: alice@example.com\r\n"
    "To: nobody@example.org\r\n"
    "Subject: Hello\r\n"
    "\r\n"
    "--4F2A12345.1767474000/mail.example.com--\r\n";

// Exim's: the status part with LF lines, Action before Final-Recipient, a comment after the
// status, and a success report's "delivered" for a second recipient.
const std::string kEximReport =
    "From: Mail Delivery System <Mailer-Daemon@smtp.example.net>\n"
    "To: alice@example.com\n"
    "Subject: Mail delivery failed: returning message to sender\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/report; report-type=delivery-status; boundary=1767474000-eximdsn-1804289383\n"
    "\n"
    "--1767474000-eximdsn-1804289383\n"
    "Content-type: text/plain; charset=us-ascii\n"
    "\n"
    "This message was created automatically by mail delivery software.\n"
    "\n"
    "--1767474000-eximdsn-1804289383\n"
    "Content-type: message/delivery-status\n"
    "\n"
    "Reporting-MTA: dns; smtp.example.net\n"
    "\n"
    "Action: failed\n"
    "Final-Recipient: rfc822;gone@example.org\n"
    "Status: 5.0.0 (permanent failure)\n"
    "Remote-MTA: dns; mx.example.org\n"
    "Diagnostic-Code: smtp; 550 5.1.1 <gone@example.org>: mailbox unavailable\n"
    "\n"
    "Action: Delivered\n"
    "Final-Recipient: rfc822;bob@example.org\n"
    "Status: 2.0.0\n"
    "\n"
    "--1767474000-eximdsn-1804289383\n"
    "Content-type: message/rfc822\n"
    "\n"
    "From: alice@example.com\n"
    "Subject: Hello\n"
    "\n"
    "Hi\n"
    "--1767474000-eximdsn-1804289383--\n";

// The status part holds three blocks split by blank lines: one about the message as a whole, then
// one for each of the two recipients. The expected size of 2 shows that the first block, which
// names no recipient, makes no entry of its own.
TEST(DeliveryStatusReport, ReadsPostfixsForm) {
    const MessageView view = MessageView::Parse(kPostfixBounce);
    ASSERT_EQ(view.deliveryStatus.size(), 2u);
    const DeliveryStatus& failed = view.deliveryStatus[0];
    EXPECT_EQ(failed.recipient, "nobody@example.org");
    // The address type before the semicolon is dropped whether or not a space follows it: this
    // field has none, Final-Recipient above has one. The capital N stays, as the local part of an
    // address may be case-sensitive.
    EXPECT_EQ(failed.originalRecipient, "Nobody@example.org");
    EXPECT_EQ(failed.action, "failed");
    EXPECT_EQ(failed.status, "5.1.1");
    // The "dns;" in front of the name is dropped in the same way as the address type.
    EXPECT_EQ(failed.remoteMta, "mx.example.org");
    // Two steps lead to this text. The folded line is joined, so the line break and its four
    // spaces become a single space between "address" and "rejected", and then the leading "smtp;"
    // is removed.
    EXPECT_EQ(failed.diagnostic,
              "550 5.1.1 <nobody@example.org>: Recipient address rejected: User unknown in local recipient table");
    // Original-Envelope-Id stands in the block about the whole message, not in the recipient's, so
    // the parser has to carry it over into the recipient's entry.
    EXPECT_EQ(failed.envelopeId, "queue-17");
    // The second recipient has the same queue and report but its own outcome: a delay with a 4.x.x
    // status, which is temporary, against the permanent 5.1.1 of the first.
    const DeliveryStatus& delayed = view.deliveryStatus[1];
    EXPECT_EQ(delayed.recipient, "slow@example.net");
    EXPECT_EQ(delayed.action, "delayed");
    EXPECT_EQ(delayed.status, "4.4.1");
    // The type before the semicolon is "X-Postfix" here, not "smtp", and goes all the same. The
    // colons and brackets in the rest are plain text and have to survive.
    EXPECT_EQ(delayed.diagnostic, "connect to mx.example.net[192.0.2.7]:25: Connection timed out");
    // This block has no Remote-MTA. An empty value shows that the first recipient's
    // "mx.example.org" does not leak into the next entry.
    EXPECT_EQ(delayed.remoteMta, "");
    // The rest of the view is as for any message.
    EXPECT_EQ(view.subject, "Undelivered Mail Returned to Sender");
    // The explanation for people is still the view's text, with its CRLF line ends turned into LF.
    EXPECT_NE(view.text.find("could not\nbe delivered"), std::string::npos) << view.text;
}

// The blocks must be told apart by their blank lines and not by a leading Final-Recipient, since
// Action comes first here. Splitting at Final-Recipient would hand "Action: Delivered" to the
// first recipient instead of the second.
TEST(DeliveryStatusReport, ReadsEximsForm) {
    const MessageView view = MessageView::Parse(kEximReport);
    ASSERT_EQ(view.deliveryStatus.size(), 2u);
    EXPECT_EQ(view.deliveryStatus[0].recipient, "gone@example.org");
    EXPECT_EQ(view.deliveryStatus[0].action, "failed");
    // Only the code itself is kept: "(permanent failure)" is a comment in the field and is cut off
    // with the space before it.
    EXPECT_EQ(view.deliveryStatus[0].status, "5.0.0");
    EXPECT_EQ(view.deliveryStatus[0].diagnostic, "550 5.1.1 <gone@example.org>: mailbox unavailable");
    // Exim's block has no Original-Recipient, and the field stays empty; it is not filled in from
    // Final-Recipient.
    EXPECT_EQ(view.deliveryStatus[0].originalRecipient, "");
    EXPECT_EQ(view.deliveryStatus[1].recipient, "bob@example.org");
    // The report spells it "Delivered". The view gives it in lower case, so that callers can
    // compare with one spelling.
    EXPECT_EQ(view.deliveryStatus[1].action, "delivered");
    EXPECT_EQ(view.deliveryStatus[1].status, "2.0.0");
    // The block about the whole message carries no Original-Envelope-Id in this report, so there
    // is nothing to pass on to the recipients.
    EXPECT_EQ(view.deliveryStatus[1].envelopeId, "");
}

// Only a report's own status part counts: one attached inside a forwarded message, a status part
// in a multipart/mixed, or a report without one give nothing.
TEST(DeliveryStatusReport, WhatIsNoReportHasNoStatus) {
    std::string mixed = kPostfixBounce;
    // The 46 characters replaced are exactly the type, the report-type parameter and its
    // semicolon. The boundary on the folded line after them is untouched, so the message still
    // splits into the same parts and differs only in not being a report.
    mixed.replace(mixed.find("multipart/report; report-type=delivery-status;"), 46, "multipart/mixed;");
    std::string withoutPart = kPostfixBounce;
    // The first match is the part's own Content-Type, because the main header says
    // "report-type=delivery-status" without "message/". The fields stay in the body, now as
    // ordinary text under a multipart/report header.
    withoutPart.replace(withoutPart.find("message/delivery-status"), 23, "text/plain");
    // Field names from a status block appear in the subject and in the body, so a parser that
    // merely searched the message for them would be caught here.
    const std::string plain = "From: a@example.com\r\nSubject: Final-Recipient: rfc822; x@y\r\n\r\nAction: failed\r\n";
    for (const std::string& message : {mixed, withoutPart, plain}) {
        const MessageView view = MessageView::Parse(message);
        // On failure the first 300 characters are printed, which is enough to show which of the
        // three messages it was.
        EXPECT_TRUE(view.deliveryStatus.empty()) << message.substr(0, 300);
    }
}

}  // namespace
}  // namespace tessaline
