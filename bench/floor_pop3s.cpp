// The TLS floor: the conversation of floor_pop3 (USER, PASS, STAT, TOP i 500 for every message,
// QUIT) over OpenSSL directly on a blocking socket, reading into one large buffer with OpenSSL's
// read-ahead on. The certificate is verified for mail.example.test against the CA in CAFILE.
//   floor_pop3s PORT CAFILE [stls] [pipelined]
//     stls: plain first, upgraded by STLS after the greeting; pipelined: every TOP in one write
//     after STAT, the replies read as they come (the pipelined TLS floor)
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "floor_common.hpp"

namespace {

SSL* ssl = nullptr;

void SendTls(std::string_view text) {
    while (!text.empty()) {
        const int n = SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        if (n <= 0) std::exit(1);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until `end` appears in what this reply has brought; returns the reply size.
std::size_t ReadTlsUntil(std::vector<char>& buffer, std::string_view end) {
    std::size_t size = 0;
    for (;;) {
        if (buffer.size() - size < 65536) buffer.resize(buffer.size() * 2);
        const int n = SSL_read(ssl, buffer.data() + size, static_cast<int>(buffer.size() - size));
        if (n <= 0) std::exit(1);
        std::size_t from = size >= end.size() ? size - end.size() + 1 : 0;
        size += static_cast<std::size_t>(n);
        if (std::string_view(buffer.data() + from, size - from).find(end) != std::string_view::npos) return size;
    }
}

// Reads until `count` replies ending in "\r\n.\r\n" have come, a window of the stream at a time.
void ReadTlsReplies(std::vector<char>& buffer, int count) {
    constexpr std::string_view end = "\r\n.\r\n";
    std::size_t kept = 0;  // the tail of the last window, so that an end split across reads is seen
    while (count > 0) {
        const int n = SSL_read(ssl, buffer.data() + kept, static_cast<int>(buffer.size() - kept));
        if (n <= 0) std::exit(1);
        std::string_view window(buffer.data(), kept + static_cast<std::size_t>(n));
        for (std::size_t at = window.find(end); at != std::string_view::npos; at = window.find(end, at + end.size()))
            --count;
        kept = std::min(window.size(), end.size() - 1);
        std::memmove(buffer.data(), window.data() + window.size() - kept, kept);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace floorclient;
    if (argc < 3) return 2;
    bool stls = false, pipelined = false;
    for (int i = 3; i < argc; ++i) {
        stls = stls || std::strcmp(argv[i], "stls") == 0;
        pipelined = pipelined || std::strcmp(argv[i], "pipelined") == 0;
    }
    int fd = Connect(static_cast<std::uint16_t>(std::atoi(argv[1])));
    std::vector<char> buffer(1 << 24);
    if (stls) {
        ReadUntil(fd, buffer, "\r\n");
        Send(fd, "STLS\r\n");
        ReadUntil(fd, buffer, "\r\n");
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context, argv[2], nullptr) != 1) return std::fprintf(stderr, "cafile\n"), 1;
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "mail.example.test");
    SSL_set1_host(ssl, "mail.example.test");
    if (SSL_connect(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    if (!stls) ReadTlsUntil(buffer, "\r\n");
    SendTls("USER alice\r\n");
    ReadTlsUntil(buffer, "\r\n");
    SendTls("PASS secret\r\n");
    ReadTlsUntil(buffer, "\r\n");
    SendTls("STAT\r\n");
    ReadTlsUntil(buffer, "\r\n");
    int count = std::atoi(buffer.data() + 4);
    if (pipelined) {
        std::string commands;
        for (int i = 1; i <= count; ++i) commands += "TOP " + std::to_string(i) + " 500\r\n";
        SendTls(commands);
        ReadTlsReplies(buffer, count);
    } else {
        for (int i = 1; i <= count; ++i) {
            SendTls("TOP " + std::to_string(i) + " 500\r\n");
            ReadTlsUntil(buffer, "\r\n.\r\n");
        }
    }
    SendTls("QUIT\r\n");
    ReadTlsUntil(buffer, "\r\n");
    SSL_shutdown(ssl);
    close(fd);
    std::printf("%d\n", count);
}
