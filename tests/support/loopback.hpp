#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel chooses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace tessaline::testing {

// The listening descriptor (of `type`, e.g. SOCK_STREAM | SOCK_NONBLOCK); its port in `port`.
inline int ListenOnLoopback(int type, std::uint16_t& port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 8);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace tessaline::testing
