// The pipelined floor: USER, PASS, STAT one at a time, then every TOP i 500 in one write, the
// replies read into one large buffer until the last terminator, then QUIT.
//   floor_pop3_pipelined PORT
#include <algorithm>

#include "floor_common.hpp"

int main(int argc, char** argv) {
    using namespace floorclient;
    if (argc < 2) return 2;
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
    std::string tops;
    for (int i = 1; i <= count; ++i) tops += "TOP " + std::to_string(i) + " 500\r\n";
    Send(fd, tops);
    // Dot-stuffing keeps CR LF "." CR LF out of a message: each one ends a reply.
    constexpr std::string_view kEnd = "\r\n.\r\n";
    std::size_t size = 0, scanned = 0;
    for (int ended = 0; ended < count;) {
        if (buffer.size() - size < 65536) buffer.resize(buffer.size() * 2);
        ssize_t n = read(fd, buffer.data() + size, buffer.size() - size);
        if (n <= 0) return 1;
        size += static_cast<std::size_t>(n);
        std::string_view all(buffer.data(), size);
        for (std::size_t at; (at = all.find(kEnd, scanned)) != std::string_view::npos;) {
            ++ended;
            scanned = at + kEnd.size();
        }
        if (size - scanned >= kEnd.size()) scanned = std::max(scanned, size - kEnd.size() + 1);
    }
    Send(fd, "QUIT\r\n");
    ReadUntil(fd, buffer, "\r\n");
    close(fd);
    std::printf("%d\n", count);
}
