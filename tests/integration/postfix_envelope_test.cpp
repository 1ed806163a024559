// The envelope's options against a real Postfix, a private instance on loopback
// (tests/integration/postfix.sh), judged by what it delivered and logged: addresses in Unicode
// with SMTPUTF8 and in A-labels without, delivery status notifications (Postfix's success report
// read back by the message view), and the name the control greets with.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <tessaline/error.hpp>
#include <tessaline/message_view.hpp>
#include <tessaline/qorvane.hpp>

#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kJoerg = "j\xC3\xB6rg@example.test";
const std::string kBobUnicode = "bob@b\xC3\xBC" "cher.example";
const std::string kBobALabels = "bob@xn--bcher-kva.example";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One Postfix of its own, started for the test and stopped by its master's pid.
class PrivatePostfix {
public:
    explicit PrivatePostfix(bool smtpUtf8) : port_(FreePort()) {
        char pattern[] = "/tmp/tessaline-postfix-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        const std::string command = Script("start '" + root_.string() + "' " + std::to_string(port_) + " " +
                                           (smtpUtf8 ? "yes" : "no") + " >'" + (root_ / "start.log").string() + "' 2>&1");
        started_ = std::system(command.c_str()) == 0;
    }
    ~PrivatePostfix() {
        if (root_.empty()) return;
        if (std::system(Script("stop '" + root_.string() + "'").c_str()) != 0)
            std::fprintf(stderr, "could not stop the Postfix in %s\n", root_.c_str());
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    bool Started() const { return started_; }
    std::string StartLog() const { return ReadFile(root_ / "start.log"); }
    std::string Log() const { return ReadFile(root_ / "maillog"); }
    std::vector<Route> Routes() const { return {Route{"mail.example.test", 25, "127.0.0.1", port_}}; }

    // The messages delivered into the mailbox's Maildir, once `count` are there (within 15 s).
    std::vector<std::string> Delivered(const std::string& mailbox, std::size_t count) const {
        const fs::path folder = root_ / "mail" / mailbox / "new";
        std::vector<std::string> messages;
        for (int round = 0; round < 150; ++round) {
            messages.clear();
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder, error)) messages.push_back(ReadFile(entry.path()));
            if (messages.size() >= count) break;
            std::this_thread::sleep_for(100ms);
        }
        return messages;
    }

private:
    static std::string Script(const std::string& arguments) {
        return std::string(TESSALINE_SOURCE_DIR) + "/tests/integration/postfix.sh " + arguments;
    }

    std::uint16_t port_;
    fs::path root_;
    bool started_ = false;
};

struct Mail {
    std::string to;
    std::vector<std::string> cc;
    std::string subject = "Gr\xC3\xBC\xC3\x9F" "e";
};

SendOutcome Send(const PrivatePostfix& postfix, Options options, const Mail& mail) {
    options.routes = postfix.Routes();
    options.timeout = 10s;
    options.internetMessage = true;
    options.cc = mail.cc;
    Qorvane ctl(options);
    ctl.LocalEmailAddress = "alice@example.test";
    ctl.RemoteEmailAddress = mail.to;
    ctl.sendSubject = mail.subject;
    ctl.sendMessage = "Hallo";
    ctl.SendMail();
    for (int round = 0; round < 300 && ctl.LastSendOutcome().state == SendOutcome::State::in_progress; ++round)
        ProcessPendingEvents(100ms);
    while (ctl.FlgBusy) ProcessPendingEvents(100ms);  // QUIT answered; the control's time-out bounds it
    return ctl.LastSendOutcome();
}

Options International() {
    Options options;
    options.internationalAddresses = true;
    options.heloName = "client.example.test";
    options.dsn.emplace();
    options.dsn->success = true;
    options.dsn->failure = true;
    options.dsn->envelopeId = "envelope-1";
    return options;
}

// Postfix with SMTPUTF8 takes the addresses as they are and delivers the header in UTF-8; it
// lists DSN, so the sender gets a success report, which names each recipient and the envelope id.
TEST(RealPostfix, SmtpUtf8AndDsnEndToEnd) {
    PrivatePostfix postfix(true);
    ASSERT_TRUE(postfix.Started()) << postfix.StartLog();
    const SendOutcome outcome = Send(postfix, International(), {kJoerg, {kBobUnicode}});
    ASSERT_TRUE(outcome.Sent()) << outcome.message;
    EXPECT_TRUE(outcome.notes.empty()) << outcome.notes.front();

    const std::vector<std::string> joerg = postfix.Delivered("joerg", 1);
    ASSERT_EQ(joerg.size(), 1u) << postfix.Log();
    EXPECT_NE(joerg[0].find("\nTo: " + kJoerg + "\n"), std::string::npos) << joerg[0];
    EXPECT_NE(joerg[0].find("\nCc: " + kBobUnicode + "\n"), std::string::npos) << joerg[0];
    EXPECT_NE(joerg[0].find("\nSubject: Gr\xC3\xBC\xC3\x9F" "e\n"), std::string::npos) << joerg[0];
    EXPECT_EQ(postfix.Delivered("bob-idn", 1).size(), 1u) << postfix.Log();

    const std::vector<std::string> reports = postfix.Delivered("alice", 1);
    ASSERT_EQ(reports.size(), 1u) << postfix.Log();
    const MessageView report = MessageView::Parse(reports[0]);
    ASSERT_EQ(report.deliveryStatus.size(), 2u) << reports[0];
    std::vector<std::string> recipients;
    for (const DeliveryStatus& status : report.deliveryStatus) {
        EXPECT_EQ(status.action, "delivered");
        EXPECT_EQ(status.status, "2.0.0");
        EXPECT_EQ(status.envelopeId, "envelope-1");
        EXPECT_EQ(status.originalRecipient, status.recipient);  // ORCPT as given
        recipients.push_back(status.recipient);
    }
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{kBobUnicode, kJoerg}));
}

// Without SMTPUTF8 the Unicode domain goes in its A-labels, in the envelope and the header; a
// Unicode local part never reaches MAIL FROM, which the server's log shows.
TEST(RealPostfix, WithoutSmtpUtf8DomainsGoInALabelsAndALocalPartIsRefused) {
    PrivatePostfix postfix(false);
    ASSERT_TRUE(postfix.Started()) << postfix.StartLog();
    const SendOutcome sent = Send(postfix, International(), {kBobUnicode, {}, "Hello"});
    ASSERT_TRUE(sent.Sent()) << sent.message;
    const std::vector<std::string> bob = postfix.Delivered("bob-idn", 1);
    ASSERT_EQ(bob.size(), 1u) << postfix.Log();
    EXPECT_NE(bob[0].find("Delivered-To: " + kBobALabels + "\n"), std::string::npos) << bob[0];
    EXPECT_NE(bob[0].find("\nTo: " + kBobALabels + "\n"), std::string::npos) << bob[0];

    auto disconnects = [&postfix] {
        const std::string text = postfix.Log();
        std::size_t count = 0;
        for (std::size_t at = text.find("disconnect from"); at != std::string::npos; at = text.find("disconnect from", at + 1))
            ++count;
        return count;
    };
    // The first connection's line first, so that the count below is of the second one's.
    for (int wait = 0; wait < 100 && disconnects() == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t before = disconnects();
    const SendOutcome refused = Send(postfix, International(), {kJoerg, {}, "Hello"});
    EXPECT_EQ(refused.state, SendOutcome::State::failed);
    EXPECT_EQ(refused.code, Errc::invalid_argument);
    EXPECT_NE(refused.message.find("\"" + kJoerg + "\""), std::string::npos) << refused.message;
    EXPECT_NE(refused.message.find("does not offer SMTPUTF8"), std::string::npos) << refused.message;
    // Postfix counts the commands of each connection as it ends: the second had no MAIL. Its log
    // line may come a moment after the client has gone.
    for (int wait = 0; wait < 100 && disconnects() <= before; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string log = postfix.Log();
    const std::size_t last = log.rfind("disconnect from");
    ASSERT_NE(last, std::string::npos) << log;
    const std::string line = log.substr(last, log.find('\n', last) - last);
    EXPECT_NE(line.find("ehlo=1"), std::string::npos) << line;
    EXPECT_EQ(line.find("mail="), std::string::npos) << line;
}

// A server that wants the client's fully qualified name refuses the default greeting's name
// when it is none, and takes the one given.
TEST(RealPostfix, TheHeloNameGivenIsTheOneTheServerJudges) {
    PrivatePostfix postfix(true);
    ASSERT_TRUE(postfix.Started()) << postfix.StartLog();
    Options unqualified;
    unqualified.heloName = "client";
    const SendOutcome refused = Send(postfix, unqualified, {"bob@example.test", {}, "Hello"});
    EXPECT_EQ(refused.state, SendOutcome::State::failed);
    EXPECT_NE(refused.serverReply.find("<client>: Helo command rejected: need fully"), std::string::npos)
        << refused.message;
    Options qualified;
    qualified.heloName = "client.example.test";
    const SendOutcome sent = Send(postfix, qualified, {"bob@example.test", {}, "Hello"});
    EXPECT_TRUE(sent.Sent()) << sent.message;
    EXPECT_EQ(postfix.Delivered("bob", 1).size(), 1u) << postfix.Log();
}

}  // namespace
}  // namespace tessaline::testing
