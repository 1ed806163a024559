// The control against real servers on loopback: aiosmtpd takes what SendMail sends, Dovecot
// serves it back to GetMail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <tessaline/qorvane.hpp>

#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

// Used as sender and recipient alike, so whatever a control sends lands in the very mailbox it
// then retrieves from.
constexpr const char* kAddress = "alice@example.test";

// Adds helpers but no state of its own: the tests reach the running servers and their mailbox
// through the inherited servers member.
class RealServers : public WithMailServers {
protected:

    // The controls go on addressing mail.example.test at ports 25 and 110; the routes turn both
    // into the loopback ports the servers listen on. Retrievals also need LocalPassword, which
    // each test sets itself.
    Options RoutedOptions() const {
        Options options;
        options.timeout = 10s;
        options.routes = {{"mail.example.test", 25, "127.0.0.1", servers.SmtpPort()},
                          {"mail.example.test", 110, "127.0.0.1", servers.Pop3Port()}};
        // A warning fails the test without stopping it, so each test built on these options also
        // checks that the control has nothing to warn about.
        options.warning = [](const std::string& text) { ADD_FAILURE() << "warning: " << text; };
        return options;
    }

    // SendMail returns while the conversation is still under way, so events must be processed here
    // for it to move on. The 30 s limit lies above the 10 s timeout of the options and keeps a
    // stuck send from hanging the run. The ASSERT leaves only this helper, not the calling test,
    // which is why callers check Sent() straight afterwards.
    static void WaitWhileBusy(Qorvane& ctl) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ctl.FlgBusy.IsTrue() && std::chrono::steady_clock::now() < deadline) ProcessPendingEvents(100ms);
        ASSERT_FALSE(ctl.FlgBusy.IsTrue()) << "the send did not end";
    }

    // Drops a CR only where an LF follows: "a\r\nb\rc" becomes "a\nb\rc". A lone CR, or one at the
    // very end, stays and would show up in a comparison.
    static std::string Unix(std::string text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
        return out;
    }

};

TEST_F(RealServers, SendMailDeliversTheSubjectAndTheText) {
    Qorvane ctl(RoutedOptions());
    ctl.LocalEmailAddress = kAddress;
    ctl.RemoteEmailAddress = kAddress;
    // The two 0xE9 bytes lie outside ASCII; the check below expects them in the stored Subject
    // line exactly as given, with no header encoding.
    ctl.sendSubject = "Integration \xe9t\xe9";
    // Mixes CRLF with a lone LF and has two lines that begin with a dot, the cases where line
    // endings or dot-stuffing could alter the text.
    ctl.sendMessage = "first line\r\n.starts with a dot\nlone LF line\r\n..\r\nlast line";
    ctl.SendMail();
    WaitWhileBusy(ctl);
    ASSERT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;

    auto stored = servers.StoredMessages();
    ASSERT_EQ(stored.size(), 1u);
    // The server keeps the Subject line, adds its own X- headers and an empty line, and undoes
    // the dot-stuffing; it stores lines with LF endings.
    std::string text = Unix(stored[0]);
    // rfind with position 0 can match only at the start, so this also proves that Subject is the
    // first line of the stored message.
    EXPECT_EQ(text.rfind("Subject: Integration \xe9t\xe9\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nX-MailFrom: alice@example.test\n"), std::string::npos) << text;
    // The first empty line ends the headers. Everything after it is compared in full, so an extra
    // or lost line anywhere in the body fails the test.
    auto bodyAt = text.find("\n\n");
    ASSERT_NE(bodyAt, std::string::npos) << text;
    EXPECT_EQ(text.substr(bodyAt + 2), "first line\n.starts with a dot\nlone LF line\n..\nlast line\n");
}

TEST_F(RealServers, SendThenGetAndDeleteThenFindNothing) {
    Qorvane ctl(RoutedOptions());
    ctl.LocalEmailAddress = kAddress;
    ctl.RemoteEmailAddress = kAddress;
    ctl.LocalPassword = MailServers::kPassword;
    ctl.sendSubject = "Round trip";
    ctl.sendMessage = "Line one\r\n.Line two\r\nLine three";
    ctl.SendMail();
    WaitWhileBusy(ctl);
    ASSERT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;

    ctl.FlgDelete = true;
    ctl.GetMail();
    ASSERT_EQ(ctl.recNumMess, 1);
    EXPECT_EQ(ctl.recSubject, "Round trip");
    // The SMTP server has already removed the dot added for sending. The doubled dot seen here was
    // added anew by the POP3 server, and recMessage keeps it: ".Line two" reads "..Line two".
    EXPECT_EQ(ctl.recMessage, "Line one\r\n..Line two\r\nLine three\r\n.\r\n")
        << "the body as TOP carries it: dot-stuffed, with the terminator";
    EXPECT_NE(ctl.recCompleteMessage.String().find("X-MailFrom: alice@example.test\r\n"), std::string::npos);

    // An empty mailbox is no error: the second retrieval returns normally and sets the count back
    // to 0 rather than leaving the 1 from before.
    ctl.GetMail();
    EXPECT_EQ(ctl.recNumMess, 0);
    EXPECT_TRUE(servers.StoredMessages().empty());
}

TEST_F(RealServers, AMessageOf600BodyLinesStaysOnTheServer) {
    std::string body;
    // 600 lines, 100 more than the TOP command asks for, so the retrieved text must fall short of
    // the stored one.
    for (int i = 1; i <= 600; ++i) body += "body line " + std::to_string(i) + "\n";
    servers.Deliver("1.long", "From: bob@example.org\nSubject: long\nDate: Tue, 2 Jan 2024 10:00:00 +0000\n\n" + body);
    servers.Deliver("2.short", "From: bob@example.org\nSubject: short\n\nshort body\n");

    Qorvane ctl(RoutedOptions());
    ctl.LocalEmailAddress = kAddress;
    ctl.LocalPassword = MailServers::kPassword;
    ctl.FlgDelete = true;
    ctl.GetMail();
    ASSERT_EQ(ctl.recNumMess, 2);
    // After GetMail the rec properties show message 1, here the long one, until SetMessNum selects
    // another.
    EXPECT_EQ(ctl.recSubject, "long");
    EXPECT_EQ(ctl.recDate, "Tue, 2 Jan 2024 10:00:00 +0000");
    EXPECT_NE(ctl.recMessage.find("body line 500\r\n.\r\n"), std::string::npos) << "TOP stops after 500 lines";

    ctl.GetMail();
    ASSERT_EQ(ctl.recNumMess, 1) << "the message TOP may have cut was kept";
    EXPECT_EQ(ctl.recSubject, "long");
}

// Dovecot lists PIPELINING: asked (automatic) or not (on), every TOP goes out before the first
// message comes back, and the result is the sequential one.
TEST_F(RealServers, PipelinedRetrievalGetsAndDeletesWhatTheSequentialOneWould) {
    // Both passes share one mailbox, so each must leave it empty for the next one to count exactly
    // 40 messages.
    for (Pipelining pipelining : {Pipelining::automatic, Pipelining::on}) {
        constexpr int kMessages = 40;
        std::string longBody;
        for (int i = 1; i <= 600; ++i) longBody += "body line " + std::to_string(i) + "\n";
        for (int n = 1; n <= kMessages; ++n) {
            char name[32];
            // The number is padded to three digits so that names sort in the order of n: 002 comes
            // before 010, whereas a plain 10 would sort before 2. The checks below need message n
            // to carry subject n. The leading enumerator value keeps the names of the two passes
            // apart.
            std::snprintf(name, sizeof name, "%d.%03d.m", static_cast<int>(pipelining), n);
            // Message 7 alone exceeds the 500 lines of TOP; the other 39 are short and can be
            // deleted.
            servers.Deliver(name, "Subject: message " + std::to_string(n) + "\n\n" +
                                      (n == 7 ? longBody : "body " + std::to_string(n) + "\n.dot line\n"));
        }
        Options options = RoutedOptions();
        options.pipelining = pipelining;
        // Declared ahead of the control because the trace callback writes to it by reference.
        std::vector<std::string> trace;
        options.trace = [&](const TraceLine& line) {
            trace.push_back((line.direction == TraceLine::Direction::sent ? "> " : "< ") + std::string(line.text));
        };
        Qorvane ctl(options);
        ctl.LocalEmailAddress = kAddress;
        ctl.LocalPassword = MailServers::kPassword;
        ctl.FlgDelete = true;
        ctl.GetMail();
        ASSERT_EQ(ctl.recNumMess, kMessages);
        for (Integer n = 1; n <= kMessages; ++n) {
            ctl.SetMessNum(n);
            EXPECT_EQ(ctl.recSubject, "message " + std::to_string(n));
        }
        Integer two = 2;
        ctl.SetMessNum(two);
        EXPECT_EQ(ctl.recMessage, "body 2\r\n..dot line\r\n") << "dot-stuffed as TOP carries it";
        const RetrievalOutcome& outcome = ctl.LastRetrievalOutcome();
        EXPECT_EQ(outcome.deleted.size(), std::size_t{kMessages - 1});
        ASSERT_EQ(outcome.kept.size(), 1u);
        EXPECT_EQ(outcome.kept[0].message, 7) << "TOP may have cut it";

        // If the last TOP was never sent, find returns end(), which is not less than any position,
        // so the comparison below fails in that case too.
        auto lastTop = std::find(trace.begin(), trace.end(), "> TOP " + std::to_string(kMessages) + " 500");
        auto firstText = std::find_if(trace.begin(), trace.end(),
                                      [](const std::string& line) { return line.starts_with("< [message text"); });
        EXPECT_LT(lastTop, firstText) << "every TOP went out before the first message came";
        // Automatic asks for the capabilities once, while on relies on the setting and does not
        // ask. The count has to come before the next GetMail, which adds its own lines to the same
        // trace.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "> CAPA"), pipelining == Pipelining::automatic ? 1 : 0);

        ctl.GetMail();
        EXPECT_EQ(ctl.recNumMess, 1) << "only the message TOP may have cut is left";
        ASSERT_EQ(servers.StoredMessages().size(), 1u);
        // The control keeps refusing to delete message 7, so it is removed by hand. It lies in cur
        // because the server moves messages there from new once a session has seen them.
        for (const auto& entry : std::filesystem::directory_iterator(servers.Maildir() / "cur"))
            std::filesystem::remove(entry.path());
    }
}

// RETR brings whole messages, the long one too, and deletes it like any other; with known ids,
// UIDL (pipelined: in the write of STAT) leaves the messages seen before alone.
TEST_F(RealServers, RetrAndUidlGetOnlyNewMessagesWhole) {
    std::string longBody;
    for (int i = 1; i <= 600; ++i) longBody += "body line " + std::to_string(i) + "\n";
    for (Pipelining pipelining : {Pipelining::off, Pipelining::on}) {
        const std::string batch = std::to_string(static_cast<int>(pipelining));
        servers.Deliver(batch + ".1.long", "Subject: long\n\n" + longBody);
        servers.Deliver(batch + ".2.short", "Subject: short\n\nshort\n");
        servers.Deliver(batch + ".3.late", "Subject: late\n\nlate\n");
        std::vector<std::string> trace;
        // Runs one session on a fresh control and returns that control so its results can be read.
        // The trace is cleared first and thus holds the latest session only; iterators into it
        // from an earlier call are no longer valid.
        auto retrieve = [&](std::set<std::string> known, bool flgDelete) {
            Options options = RoutedOptions();
            options.pipelining = pipelining;
            options.retrieval = MessageRetrieval::retr;
            options.knownUids = std::move(known);
            trace.clear();
            options.trace = [&](const TraceLine& line) {
                trace.push_back((line.direction == TraceLine::Direction::sent ? "> " : "< ") + std::string(line.text));
            };
            auto ctl = std::make_unique<Qorvane>(options);
            ctl->LocalEmailAddress = kAddress;
            ctl->LocalPassword = MailServers::kPassword;
            ctl->FlgDelete = flgDelete;
            ctl->GetMail();
            return ctl;
        };

        // Deletes nothing, so that all three messages are still there for the next session to tell
        // known from new.
        auto all = retrieve({}, false);
        ASSERT_EQ(all->recNumMess, 3);
        EXPECT_NE(all->recMessage.find("body line 600\r\n"), std::string::npos) << "RETR brings the whole body";
        const RetrievalOutcome first = all->LastRetrievalOutcome();
        ASSERT_EQ(first.uids.size(), 3u);
        EXPECT_EQ(std::set<std::string>(first.uids.begin(), first.uids.end()).size(), 3u) << "three distinct ids";
        EXPECT_EQ(first.numbers, (std::vector<int>{1, 2, 3}));
        const auto uidl = std::find(trace.begin(), trace.end(), "> UIDL");
        // The reply to STAT starts with the message count, hence the 3. Sequentially, UIDL is sent
        // only after this reply has arrived; pipelined, it stands before it in the trace.
        const auto statReply = std::find_if(trace.begin(), trace.end(), [](const std::string& l) { return l.starts_with("< +OK 3 "); });
        ASSERT_NE(uidl, trace.end());
        EXPECT_EQ(uidl < statReply, pipelining == Pipelining::on) << "pipelined, UIDL goes out with STAT";

        // The first two are known: only the third comes, and only it is deleted.
        auto late = retrieve({first.uids[0], first.uids[1]}, true);
        ASSERT_EQ(late->recNumMess, 1);
        EXPECT_EQ(late->recSubject, "late");
        // The outcome keeps the server's numbering: the only message retrieved is number 3 there,
        // although recNumMess is 1.
        EXPECT_EQ(late->LastRetrievalOutcome().numbers, (std::vector<int>{3}));
        EXPECT_EQ(late->LastRetrievalOutcome().deleted, (std::vector<int>{3}));
        EXPECT_EQ(late->LastRetrievalOutcome().skipped.size(), 2u);
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "> RETR 3"), 1);
        // Together with the count above, this shows that the known messages were not even
        // requested, rather than fetched and dropped.
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& l) { return l.starts_with("> RETR"); }), 1);
        ASSERT_EQ(servers.StoredMessages().size(), 2u);

        // Nothing known: both left go, the one of 600 lines too.
        auto rest = retrieve({}, true);
        EXPECT_EQ(rest->recNumMess, 2);
        // The server numbers anew in each session, so the two left are 1 and 2. RETR cannot cut a
        // message, so nothing has to be kept back, and the mailbox is empty for the next pass.
        EXPECT_EQ(rest->LastRetrievalOutcome().deleted, (std::vector<int>{1, 2}));
        EXPECT_TRUE(rest->LastRetrievalOutcome().kept.empty());
        EXPECT_TRUE(servers.StoredMessages().empty());
    }
}

TEST_F(RealServers, AWrongPasswordIsRefusedAndNamed) {
    servers.Deliver("1.kept", "Subject: kept\n\nkept\n");
    Qorvane ctl(RoutedOptions());
    ctl.LocalEmailAddress = kAddress;
    ctl.LocalPassword = "not-the-password";
    // Set so that the last check means something: a refused log-in must leave the stored message
    // alone even when deletion is asked for.
    ctl.FlgDelete = true;
    try {
        ctl.GetMail();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Errc::server_refused);
        // The expected text stops after the colon because the real port differs from run to run.
        EXPECT_EQ(std::string(e.what()).find("mail.example.test:110 (routed to 127.0.0.1:"), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("refused the password: -ERR"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
    }
    // GetMail left by an exception, and the busy flag must be down all the same.
    EXPECT_FALSE(ctl.FlgBusy.IsTrue());
    EXPECT_EQ(servers.StoredMessages().size(), 1u);
}

TEST_F(RealServers, BothConversationsRunAtOnceInEitherOrder) {
    servers.Deliver("1.waiting", "From: bob@example.org\nSubject: waiting\n\nwaiting\n");
    Options options = RoutedOptions();
    // The callback has to exist before the control it calls, so it captures this pointer by
    // reference, and the pointer is filled in once the control is built.
    Qorvane* control = nullptr;
    bool sendFromTheWait = false;
    options.progress = [&](const Progress&) {
        if (!sendFromTheWait) return;
        // Cleared before the call, since progress may be reported again at any time and must not
        // start a second send.
        sendFromTheWait = false;
        control->SendMail();  // a host event during the wait of GetMail
    };
    Qorvane ctl(options);
    control = &ctl;
    ctl.LocalEmailAddress = kAddress;
    ctl.RemoteEmailAddress = kAddress;
    ctl.LocalPassword = MailServers::kPassword;
    ctl.sendMessage = "sent alongside";

    // A retrieval while a send is under way.
    ctl.sendSubject = "first";
    ctl.SendMail();
    ctl.GetMail();
    // At least 1, not exactly 1: the message being sent may or may not have reached the mailbox
    // when the retrieval looks.
    EXPECT_GE(ctl.recNumMess, 1);
    EXPECT_EQ(ctl.recSubject, "waiting");
    WaitWhileBusy(ctl);
    ASSERT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;

    // A send started from inside the wait of a retrieval.
    ctl.sendSubject = "second";
    sendFromTheWait = true;
    ctl.GetMail();
    EXPECT_FALSE(sendFromTheWait) << "the send was started";
    EXPECT_GE(ctl.recNumMess, 2);
    WaitWhileBusy(ctl);
    ASSERT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;

    ctl.GetMail();
    // FlgDelete was never set, so the waiting message and both sent ones have piled up. Both sends
    // have ended by now, which makes the count exact.
    ASSERT_EQ(ctl.recNumMess, 3);
    std::vector<std::string> subjects;
    for (Integer n = 1; n <= 3; ++n) {
        ctl.SetMessNum(n);
        subjects.push_back(ctl.recSubject);
    }
    // Sorted because the test is about all three having arrived, not about the order the server
    // lists them in.
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"first", "second", "waiting"}));
}

// Inside a private network namespace (tests/integration/netns.sh) the servers listen on the
// standard ports and mail.example.test resolves to 127.0.0.1 through the namespace's hosts file,
// so a control with default options finds them by name.
TEST(StandardPorts, DefaultControlSendsAndGetsByName) {
    if (!std::getenv("TESSALINE_TEST_STANDARD_PORTS"))
        GTEST_SKIP() << "runs inside a private network namespace only (tests/integration/netns.sh)";
    // Starts its own servers, as the fixed ports 25 and 110 are the point here. Once the variable
    // is set, a server that cannot start fails the test instead of skipping it.
    MailServers servers({25, 110});
    ASSERT_EQ(servers.Problem(), "");

    Qorvane ctl;
    ctl.LocalEmailAddress = kAddress;
    ctl.RemoteEmailAddress = kAddress;
    ctl.LocalPassword = MailServers::kPassword;
    ctl.sendSubject = "By name";
    ctl.sendMessage = "through port 25";
    ctl.SendMail();
    // The same bounded wait as WaitWhileBusy, written out because that helper is a protected
    // member of a fixture this test does not use.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ctl.FlgBusy && std::chrono::steady_clock::now() < deadline) ProcessPendingEvents(100ms);
    ASSERT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;

    ctl.FlgDelete = true;
    ctl.GetMail();
    ASSERT_EQ(ctl.recNumMess, 1);
    EXPECT_EQ(ctl.recSubject, "By name");
}

}  // namespace
}  // namespace tessaline::testing
