// COUNT conversations of HELO, MAIL FROM, RCPT TO, DATA, the message, QUIT.
//   floor_smtp PORT COUNT
#include "floor_common.hpp"

int main(int argc, char** argv) {
    using namespace floorclient;
    if (argc < 3) return 2;
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int count = std::atoi(argv[2]);
    // Exactly the free space ReadUntil asks for, so a reply that arrives in one read does not grow
    // the buffer.
    std::vector<char> buffer(1 << 16);
    for (int i = 0; i < count; ++i) {
        int fd = Connect(port);
        ReadUntil(fd, buffer, "\r\n");
        for (const char* line : {"HELO mail.bench.test\r\n", "MAIL FROM:<alice@bench.test>\r\n",
                                 "RCPT TO:<bob@bench.test>\r\n", "DATA\r\n"}) {
            Send(fd, line);
            // ReadUntil stops once a CR LF has arrived, so each reply has to be one line, as
            // HELO's is where EHLO's may be several.
            ReadUntil(fd, buffer, "\r\n");
        }
        Send(fd, "Subject: Benchmark\r\nA small message.\r\nOf two lines.\r\n.\r\n");
        ReadUntil(fd, buffer, "\r\n");
        Send(fd, "QUIT\r\n");
        ReadUntil(fd, buffer, "\r\n");
        close(fd);
    }
}
