// A server chosen by name in the options: the name dialled, greeted with, sent for TLS and
// checked against the certificate, for both protocols; names that could change a command are
// refused at construction.

#include <gtest/gtest.h>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

TEST(ServerChoice, SubmissionOnAChosenServerWithStartTls) {
    Options options;
    // Differs from mail.example.com, the name used when none is chosen, so a place that still used
    // the default would show.
    options.smtpServer = "smtp.provider.test";
    options.smtpPort = 587;
    options.smtpSecurity = Security::starttls;
    ScriptedControl ctl(2s, options);
    // EHLO comes twice because the extensions listed before TLS no longer count after it. Both
    // times it carries the chosen name.
    ctl.network->AddServer(Script{Script::Connect::accept,
                                  {{"", {"220 smtp.provider.test ESMTP\r\n"}},
                                   {"EHLO smtp.provider.test", {"250-smtp.provider.test\r\n250 STARTTLS\r\n"}},
                                   {"STARTTLS", {"220 go ahead\r\n"}},
                                   {"EHLO smtp.provider.test", {"250 smtp.provider.test\r\n"}},
                                   {std::string("MAIL FROM:<") + kSender + ">", {"250 ok\r\n"}},
                                   {std::string("RCPT TO:<") + kRecipient + ">", {"250 ok\r\n"}},
                                   {"DATA", {"354 go\r\n"}},
                                   {".", {"250 queued\r\n"}},
                                   {"QUIT", {"221 bye\r\n"}, ScriptStep::Then::close}}});
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->SendMail();
    // SendMail only starts the send and RunUntilIdle carries it through, so the outcome and the
    // connection are complete only after this.
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_TRUE(ctl->LastSendOutcome().Sent()) << ctl->LastSendOutcome().message;
    const auto& connection = *ctl.network->Connections().at(0);
    EXPECT_EQ(connection.host, "smtp.provider.test");
    EXPECT_EQ(connection.port, 587);
    ASSERT_EQ(connection.upgrades.size(), 1u);
    EXPECT_EQ(connection.upgrades[0].serverName, "smtp.provider.test");
    EXPECT_NE(ctl->LastSendOutcome().message.find("smtp.provider.test:587"), std::string::npos)
        << ctl->LastSendOutcome().message;
}

TEST(ServerChoice, RetrievalFromAChosenServerOverTls) {
    Options options;
    options.pop3Server = "pop.provider.test";
    // No port is set, so 995 below follows from implicit TLS alone.
    options.pop3Security = Security::implicit_tls;
    ScriptedControl ctl(2s, options);
    ctl.network->AddServer(Pop3Server(Pop3Mailbox{{MailText(1)}}));
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    ctl->GetMail();
    // Can be checked straight away, since GetMail, unlike SendMail, finishes the retrieval before
    // it returns.
    EXPECT_EQ(ctl->recNumMess, 1);
    const auto& connection = *ctl.network->Connections().at(0);
    EXPECT_EQ(connection.host, "pop.provider.test");
    EXPECT_EQ(connection.port, 995);
    ASSERT_EQ(connection.upgrades.size(), 1u);
    EXPECT_EQ(connection.upgrades[0].serverName, "pop.provider.test");
    // "USER alice" and its CR LF are 10 + 2 = 12 characters. Choosing a server changes where the
    // client connects, not how the user name is taken from LocalEmailAddress.
    EXPECT_EQ(ctl.network->Sent(0).substr(0, 12), "USER alice\r\n") << "the user name still comes from the address";
}

TEST(ServerChoice, ANameThatIsNoHostNameIsRefused) {
    // The first name would end the greeting line and add an RSET command, and the space would
    // split its argument. The others break host name form: a leading hyphen, an empty label and a
    // port where only a name belongs.
    for (const char* name : {"smtp.example.com\r\nRSET", "smtp example.com", "-bad.example.com", "a..b", "x:25"}) {
        SCOPED_TRACE(name);
        Options smtp;
        smtp.smtpServer = name;
        Options pop3;
        pop3.pop3Server = name;
        // Each option is tried on its own, so a check on one can't hide a missing check on the
        // other.
        for (const Options& options : {smtp, pop3}) {
            try {
                ScriptedControl ctl(2s, options);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.code(), Errc::invalid_argument);
                // The message must point to the option at fault, and both option names contain
                // "Server".
                EXPECT_NE(std::string(e.what()).find("Server"), std::string::npos) << e.what();
            }
        }
    }
    // Address literals, a single label and a trailing dot are all valid. "::1" passes while "x:25"
    // above does not, so refusing every name with a colon would be too strict.
    for (const char* name : {"smtp.gmail.com", "127.0.0.1", "localhost", "::1", "smtp.example.com."}) {
        Options options;
        options.smtpServer = name;
        EXPECT_NO_THROW(ScriptedControl(2s, options)) << name;
    }
}

}  // namespace
}  // namespace tessaline::testing
