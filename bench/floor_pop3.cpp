// USER, PASS, STAT, TOP i 500 for every message, QUIT.
//   floor_pop3 PORT [quickack]    quickack: acknowledge each read that leaves a reply unfinished
#include "floor_common.hpp"

int main(int argc, char** argv) {
    using namespace floorclient;
    if (argc < 2) return 2;
    quickAck = argc > 2 && std::strcmp(argv[2], "quickack") == 0;
    int fd = Connect(static_cast<std::uint16_t>(std::atoi(argv[1])));
    std::vector<char> buffer(1 << 24);
    ReadUntil(fd, buffer, "\r\n");
    Send(fd, "USER alice\r\n");
    ReadUntil(fd, buffer, "\r\n");
    Send(fd, "PASS secret\r\n");
    ReadUntil(fd, buffer, "\r\n");
    Send(fd, "STAT\r\n");
    ReadUntil(fd, buffer, "\r\n");
    int count = std::atoi(buffer.data() + 4);
    for (int i = 1; i <= count; ++i) {
        Send(fd, "TOP " + std::to_string(i) + " 500\r\n");
        ReadUntil(fd, buffer, "\r\n.\r\n");
    }
    Send(fd, "QUIT\r\n");
    ReadUntil(fd, buffer, "\r\n");
    close(fd);
    std::printf("%d\n", count);
}
