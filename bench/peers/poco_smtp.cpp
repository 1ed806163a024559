// Poco's SMTPClientSession: COUNT messages, one session each.
//   poco_smtp PORT COUNT
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/SMTPClientSession.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    auto port = static_cast<Poco::UInt16>(std::atoi(argv[1]));
    int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        Poco::Net::SMTPClientSession session("127.0.0.1", port);
        // Given only a host name, login takes the server's greeting and introduces the client
        // without authenticating.
        session.login("mail.bench.test");
        Poco::Net::MailMessage message;
        message.setSender("alice@bench.test");
        message.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, "bob@bench.test"));
        message.setSubject("Benchmark");
        // The content carries no closing dot line, since sendMessage ends the DATA text itself.
        message.setContent("A small message.\r\nOf two lines.");
        session.sendMessage(message);
        // Sends QUIT and takes its reply before the connection goes, so each round includes the
        // full goodbye.
        session.close();
    }
}
