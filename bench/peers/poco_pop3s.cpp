// Poco's secure session: the POP3 line protocol of poco_pop3 over a SecureStreamSocket (TLS from
// the first byte), the certificate verified against the CA in CAFILE for mail.example.test.
//   poco_pop3s PORT CAFILE [stls]    stls: plain first, the same socket attached to a
//                                    SecureStreamSocket after STLS's go-ahead
#include <Poco/Net/Context.h>
#include <Poco/Net/DialogSocket.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Poco::Net::initializeSSL();
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", argv[2],
                                                             Poco::Net::Context::VERIFY_RELAXED);
    const Poco::Net::SocketAddress server("127.0.0.1", static_cast<Poco::UInt16>(std::atoi(argv[1])));
    std::string line;
    Poco::Net::SecureStreamSocket secure;
    if (argc > 3 && std::string(argv[3]) == "stls") {
        Poco::Net::StreamSocket plain(server);
        plain.setNoDelay(true);
        Poco::Net::DialogSocket dialog(plain);
        dialog.receiveMessage(line);
        dialog.sendMessage("STLS");
        dialog.receiveMessage(line);
        secure = Poco::Net::SecureStreamSocket::attach(plain, "mail.example.test", context);
    } else {
        secure = Poco::Net::SecureStreamSocket(server, "mail.example.test", context);
        secure.setNoDelay(true);
    }
    Poco::Net::DialogSocket socket(secure);
    if (argc <= 3) socket.receiveMessage(line);
    socket.sendMessage("USER alice");
    socket.receiveMessage(line);
    socket.sendMessage("PASS secret");
    socket.receiveMessage(line);
    socket.sendMessage("STAT");
    socket.receiveMessage(line);
    int count = std::atoi(line.c_str() + 4);
    std::size_t bytes = 0;
    for (int i = 1; i <= count; ++i) {
        socket.sendMessage("TOP " + std::to_string(i) + " 500");
        socket.receiveMessage(line);
        for (;;) {
            socket.receiveMessage(line);
            if (line == ".") break;
            bytes += line.size() + 2;
        }
    }
    socket.sendMessage("QUIT");
    socket.receiveMessage(line);
    std::printf("%d %zu\n", count, bytes);
    Poco::Net::uninitializeSSL();
}
