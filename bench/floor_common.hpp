#pragma once
// Plain blocking sockets and one large buffer: the floor the control is measured against.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace floorclient {

inline int Connect(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline void Send(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n <= 0) std::exit(1);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Set: a read that leaves the reply unfinished is acknowledged at once (TCP_QUICKACK), as the
// control does, for servers that write a reply in pieces with Nagle's algorithm on.
inline bool quickAck = false;

// Reads into buffer until `end` appears in what this reply has brought; returns the reply size.
inline std::size_t ReadUntil(int fd, std::vector<char>& buffer, std::string_view end) {
    std::size_t size = 0;
    for (;;) {
        if (buffer.size() - size < 65536) buffer.resize(buffer.size() * 2);
        ssize_t n = read(fd, buffer.data() + size, buffer.size() - size);
        if (n <= 0) std::exit(1);
        std::size_t from = size >= end.size() ? size - end.size() + 1 : 0;
        size += static_cast<std::size_t>(n);
        if (std::string_view(buffer.data() + from, size - from).find(end) != std::string_view::npos) return size;
        int one = 1;
        if (quickAck) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
}

}  // namespace floorclient
