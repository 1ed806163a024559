// Poco's POP3 line protocol: USER, PASS, STAT, TOP i 500 for every message, QUIT. Its
// POP3ClientSession has no TOP with a line count, so the commands go through its DialogSocket.
//   poco_pop3 PORT
#include <Poco/Net/DialogSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Poco::Net::DialogSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(std::atoi(argv[1]))));
    socket.setNoDelay(true);
    std::string line;
    socket.receiveMessage(line);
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
}
