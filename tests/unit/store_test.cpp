// Splitting downloaded texts into Date, From, Subject and body, and the two ways of making a
// message current.

#include <gtest/gtest.h>

#include "store/message_table.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

// Checks how a downloaded text is cut into fields and how a retrieved message becomes the current
// one. The first test feeds raw strings to SplitMessage and Body through a table of cases; the
// others go through a scripted control, where GetMail fills the table and SetMessNum then selects
// from it. A field that is not found reads "foo", which the second test relies on too.
TEST(SplitMessage, FindsEachFieldAsDocumented) {
    // 40000 characters put the Date line beyond 32767, the largest signed 16-bit position.
    const std::string far(40000, 'x');
    const std::string longBody(100005, 'b');
    struct Case {
        const char* name;
        std::string text;
        // Rows are filled by position and these four share one type, so reordering them would
        // still compile and compare the wrong fields.
        std::string date, from, subject, body;
    } cases[] = {
        {"plain", "+OK\r\nDate: Mon, 1 Jan 2024\r\nFrom: a@b\r\nSubject: Hi\r\n\r\nbody\r\n.\r\n",
         "Mon, 1 Jan 2024", "a@b", "Hi", "body\r\n.\r\n"},
        {"nothing found", "+OK\r\nX: y\r\n.\r\n", "foo", "foo", "foo", "foo"},
        {"two blanks", "Subject:  two\r\n", "foo", "foo", " two", "foo"},
        {"no blank", "Subject:none\r\n", "foo", "foo", "one", "foo"},
        {"empty value", "Subject:\r\nFrom: \r\n\r\n", "foo", "", "", ""},
        {"keyword at the very end", "Subject:", "foo", "foo", "", "foo"},
        {"no line end", "From: a@b", "foo", "a@b", "foo", "foo"},
        {"first occurrence wins, inside another name", "X-From: x@y\r\nFrom: a@b\r\n\r\n", "foo", "x@y", "foo", ""},
        {"case matters", "subject: low\r\nDATE: up\r\n", "foo", "foo", "foo", "foo"},
        {"keyword in the body", "+OK\r\nA: b\r\n\r\nSubject: in body\r\n", "foo", "foo", "in body", "Subject: in body\r\n"},
        {"folded header keeps only its first line", "Subject: one\r\n two\r\n", "foo", "foo", "one", "foo"},
        {"far into the text", "+OK\r\n" + far + "\r\nDate: late\r\n", "late", "foo", "foo", "foo"},
        {"body cut at 100,000", "A: b\r\n\r\n" + longBody, "foo", "foo", "foo", longBody.substr(0, 100000)},
    };
    for (const Case& c : cases) {
        auto fields = store::SplitMessage(c.text);
        EXPECT_EQ(fields.date, c.date) << c.name;
        EXPECT_EQ(fields.from, c.from) << c.name;
        EXPECT_EQ(fields.subject, c.subject) << c.name;
        // Body needs the same text that was split, because bodyAt is a position in it.
        EXPECT_EQ(store::Body(c.text, fields.bodyAt), c.body) << c.name;
    }
}

TEST(MessageTable, TheTwoFormsTrimDifferentFields) {
    ScriptedControl ctl;
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    const std::string noEmptyLine = "Subject: headers only\r\n";
    ctl.network->AddServer(Pop3Server({{noEmptyLine, MailText(2)}}));
    ctl->GetMail();

    // Right after the retrieval: message 1, the complete text without its last three characters.
    EXPECT_EQ(ctl->recSubject, "headers only");
    EXPECT_EQ(ctl->recMessage, "foo");
    EXPECT_EQ(ctl->recCompleteMessage.String(), "+OK message follows\r\n" + noEmptyLine);

    // SetMessNum: the body loses them instead.
    Integer one = 1;
    ctl->SetMessNum(one);
    // The missing body reads "foo", exactly three characters, so cutting three leaves nothing.
    EXPECT_EQ(ctl->recMessage, "");
    EXPECT_EQ(ctl->recCompleteMessage.String(), TopReply(noEmptyLine));

    // The server holds two messages, so 3 is the first number above the count.
    Integer beyond = 3;
    ctl->SetMessNum(beyond);
    EXPECT_EQ(ctl->recSubject, "headers only") << "a number above the count changes nothing";

    // Zero and below throw, unlike a number that is too high, and the message already current
    // stays.
    for (Integer bad : {Integer{0}, Integer{-1}}) {
        try {
            ctl->SetMessNum(bad);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.code().value(), 9);
        }
        EXPECT_EQ(ctl->recSubject, "headers only");
    }
}

TEST(MessageTable, SetMessNumBeforeAnyRetrievalChangesNothing) {
    ScriptedControl ctl;
    Integer one = 1;
    // The table is empty, so even 1 is above the count and is ignored without an error.
    ctl->SetMessNum(one);
    EXPECT_TRUE(ctl->recCompleteMessage.IsEmpty());
}

}  // namespace
}  // namespace tessaline::testing
