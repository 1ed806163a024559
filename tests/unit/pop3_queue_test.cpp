// Each reply answers the oldest command still outstanding, and only one the server could have
// seen: bytes that were already there when a command went out cannot be its reply. A server
// that sends one reply too many is out of step, and the retrieval ends before the surplus is
// credited to the next command (no DELE, QUIT or outcome taken from it, and no QUIT once a DELE
// went out, so the server deletes nothing).

#include <gtest/gtest.h>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

const std::string kLogin = "USER alice\r\nPASS secret\r\nSTAT \r\n";
const std::string kTops = "TOP 1 500\r\nTOP 2 500\r\n";

TEST(Pop3Replies, ASurplusReplyEndsTheRetrievalBeforeItIsCredited) {
    // Steps of Pop3Server: 0 greeting, 1 USER, 2 PASS, 3 STAT, 4 TOP 1, 5 TOP 2, 6 DELE 0,
    // 7 DELE 1, 8 DELE 2, 9 QUIT. The server answers DELE 0 twice, refuses DELE 1 and marks
    // message 2: credited one step late, the surplus would read as "deleted 1, kept 2".
    auto deleZeroTwice = [](Script& s) {
        s.steps[6].reply = {"+OK\r\n+OK\r\n"};
        s.steps[7].reply = {"-ERR message 1 is locked\r\n"};
    };
    struct Case {
        const char* name;
        Pipelining pipelining;
        std::function<void(Script&)> mangle;
        std::string sent;
    } cases[] = {
        {"DELE 0 answered twice in one delivery", Pipelining::off, deleZeroTwice, kLogin + kTops + "DELE 0\r\n"},
        // Pipelined, two replies in one delivery are normal; one beyond the last DELE is not.
        {"pipelined, every DELE answered and one more, in one delivery", Pipelining::on,
         [&](Script& s) {
             deleZeroTwice(s);
             s = JoinedReplies(s, 6, 8);
         },
         kLogin + kTops + "DELE 0\r\nDELE 1\r\nDELE 2\r\n"},
        {"the greeting with a second line: PASS would go out before USER is answered", Pipelining::off,
         [](Script& s) { s.steps[0].reply = {"+OK ready\r\n+OK\r\n"}; }, "QUIT\r\n"},
        {"STAT answered twice: the surplus would be read as the start of message 1", Pipelining::off,
         [](Script& s) { s.steps[3].reply = {"+OK 2 4096\r\n+OK\r\n"}; }, kLogin + "QUIT\r\n"},
        {"pipelined, STAT answered twice before any TOP went out", Pipelining::on,
         [](Script& s) { s.steps[3].reply = {"+OK 2 4096\r\n+OK\r\n"}; }, kLogin + "QUIT\r\n"},
        {"a positive CAPA list with a line after it", Pipelining::automatic,
         [](Script& s) { s.steps[1].reply = {kCapaPipelining + "+OK\r\n"}; }, "CAPA\r\nQUIT\r\n"},
    };
    for (const Case& c : cases) {
        Pop3Mailbox box{{MailText(1), MailText(2)}, true};
        if (c.pipelining == Pipelining::automatic) box.capabilities = kCapaPipelining;
        Script script = Pop3Server(box);
        c.mangle(script);
        Options options;
        options.pipelining = c.pipelining;
        ScriptedControl ctl(300ms, options);
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = "secret";
        ctl->FlgDelete = true;
        ctl.network->AddServer(script);
        try {
            ctl->GetMail();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::protocol_error) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("mail.example.com:110 sent bytes that answer no command"),
                      std::string::npos)
                << c.name << ": " << e.what();
        }
        EXPECT_EQ(ctl.network->Sent(), c.sent) << c.name;
        EXPECT_TRUE(ctl.network->Connections()[0]->closedByClient) << c.name;
        const RetrievalOutcome& outcome = ctl->LastRetrievalOutcome();
        EXPECT_EQ(outcome.state, RetrievalOutcome::State::failed) << c.name;
        EXPECT_TRUE(outcome.deleted.empty() && outcome.unconfirmed.empty() && outcome.kept.empty()) << c.name;
        EXPECT_EQ(ctl->recNumMess, 0) << c.name;
        EXPECT_FALSE(ctl->FlgBusy.IsTrue()) << c.name;
    }
}

}  // namespace
}  // namespace tessaline::testing
