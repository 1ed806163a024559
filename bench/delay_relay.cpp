// A delaying TCP relay on loopback, to measure clients over a link with a round trip, and the
// two helpers that check it.
//   delay_relay relay LISTEN_PORT TARGET_PORT ONE_WAY_MS   every chunk read from either side is
//                                                         written to the other ONE_WAY_MS later,
//                                                         in order; an end of stream likewise
//   delay_relay echo LISTEN_PORT                          echoes every byte back
//   delay_relay ping PORT COUNT                           1-byte ping-pong, prints the median ms
// One thread, non-blocking sockets and ppoll; it runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// perror reads errno, so this must be called straight after the call that failed.
[[noreturn]] void Die(const char* what) {
    std::perror(what);
    std::exit(1);
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int Listen(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a restarted relay bind its port while connections of the previous run linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
    if (listen(fd, 64) != 0) Die("listen");
    return fd;
}

int Dial(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("connect");
    return fd;
}

void Tune(int fd, bool nonBlocking) {
    int one = 1;
    // Without this, Nagle's algorithm could hold back small writes and add its own wait to the
    // delay being measured.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A piece of the stream as one read returned it, with the earliest time it may be passed on.
// written counts the bytes already sent, so a partial write resumes where it stopped.
struct Chunk {
    Clock::time_point due;
    std::string data;  // empty: the end of the stream
    std::size_t written = 0;
};

// One direction of one relayed connection.
struct Direction {
    int from = -1;
    int to = -1;
    bool readEnded = false;
    bool done = false;
    std::deque<Chunk> queue;

    // Takes one read from the source and queues it, stamped with its due time. The delay is the
    // same for the whole run and the clock is steady, so the queue stays in order of due time and
    // Forward need look no further than its front.
    void Read(Clock::duration delay) {
        // One buffer can serve all the connections because the relay runs on a single thread and
        // the bytes are copied into the chunk.
        static std::vector<char> buffer(1 << 20);
        ssize_t n = read(from, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A read error is passed on like an end of stream, behind the data still queued.
        if (n <= 0) {
            readEnded = true;
            queue.push_back({Clock::now() + delay, {}});
            return;
        }
        queue.push_back({Clock::now() + delay, std::string(buffer.data(), static_cast<std::size_t>(n))});
    }

    // Writes every chunk that is due; false when the destination takes no more for now.
    bool Forward(Clock::time_point now) {
        while (!queue.empty() && queue.front().due <= now) {
            Chunk& chunk = queue.front();
            if (chunk.data.empty()) {
                // Closes just the sending half, so the opposite direction can go on delivering its
                // data.
                shutdown(to, SHUT_WR);
                done = true;
                queue.pop_front();
                continue;
            }
            ssize_t n = write(to, chunk.data.data() + chunk.written, chunk.data.size() - chunk.written);
            if (n < 0) {
                if (errno == EAGAIN) return false;
                done = true;  // the other side is gone
                queue.clear();
                return true;
            }
            chunk.written += static_cast<std::size_t>(n);
            // After a short write the chunk stays at the front and the caller waits for POLLOUT
            // before trying again.
            if (chunk.written < chunk.data.size()) return false;
            queue.pop_front();
        }
        return true;
    }
};

// The two directions share the same two sockets with the roles swapped. A blocked flag means that
// Forward stopped on a full destination and is not called again until POLLOUT clears it.
struct Pair {
    Direction up, down;  // client to server, server to client
    bool upBlocked = false, downBlocked = false;
};

int Relay(std::uint16_t listenPort, std::uint16_t target, Clock::duration delay) {
    int listener = Listen(listenPort);
    // A list, because owners holds pointers into its elements while accept may add another pair in
    // the same round.
    std::list<Pair> pairs;
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        // Runs parallel to fds: entry i says whose event fds[i] is. A null second pointer marks a
        // socket to read, a set one marks a wait for room to write; entry 0 is the listener.
        std::vector<std::pair<Direction*, bool*>> owners{{nullptr, nullptr}};
        std::optional<Clock::time_point> wake;
        for (Pair& p : pairs) {
            for (auto [d, blocked] : {std::pair{&p.up, &p.upBlocked}, std::pair{&p.down, &p.downBlocked}}) {
                if (!d->readEnded) {
                    fds.push_back({d->from, POLLIN, 0});
                    owners.push_back({d, nullptr});
                }
                // A blocked direction sets no wake time: its front chunk is already due, so the
                // timeout would be zero and the loop would spin until the destination drained.
                if (*blocked) {
                    fds.push_back({d->to, POLLOUT, 0});
                    owners.push_back({d, blocked});
                } else if (!d->queue.empty()) {
                    wake = wake ? std::min(*wake, d->queue.front().due) : d->queue.front().due;
                }
            }
        }
        timespec timeout{1, 0};
        if (wake) {
            // A chunk that fell due in the meantime gives zero, not a negative timeout. With 1.5
            // ms left the result is 0 s and 1500000 ns, which the whole milliseconds of poll could
            // not express.
            auto left = std::max<Clock::duration>(*wake - now, Clock::duration::zero());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) Die("ppoll");
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Hang-ups and errors count as events as well; Read then learns the outcome from read
            // itself.
            if (!fds[i].revents) continue;
            if (i == 0) {
                int client = accept(listener, nullptr, nullptr);
                if (client < 0) continue;
                // Connects while the socket is still blocking, and without the added delay: just
                // the relayed bytes and the end of stream are held back.
                int server = Dial(target);
                Tune(client, true);
                Tune(server, true);
                Pair& p = pairs.emplace_back();
                p.up.from = p.down.to = client;
                p.up.to = p.down.from = server;
                continue;
            }
            auto [d, blocked] = owners[i];
            if (blocked) {
                *blocked = false;
            } else {
                d->Read(delay);
            }
        }
        // The time is taken afresh, so chunks that fell due during the wait or the reads go out in
        // this round.
        const Clock::time_point after = Clock::now();
        for (auto it = pairs.begin(); it != pairs.end();) {
            if (!it->upBlocked) it->upBlocked = !it->up.Forward(after);
            if (!it->downBlocked) it->downBlocked = !it->down.Forward(after);
            // Both ends of stream must have been passed on first. The sockets are closed through
            // up alone, since down holds the same two descriptors, and the erase comes after the
            // event loop has finished with the pointers in owners.
            if (it->up.done && it->down.done) {
                close(it->up.from);
                close(it->up.to);
                it = pairs.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Serves one client at a time; the next waits in the listen backlog until this one closes.
int Echo(std::uint16_t port) {
    int listener = Listen(port);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        Tune(fd, false);
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            if (write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
        close(fd);
    }
}

int Ping(std::uint16_t port, int count) {
    int fd = Dial(port);
    Tune(fd, false);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        char byte = 'p';
        auto start = Clock::now();
        // Each sample is a full round trip, so through a relay with 5 ms one way it comes to at
        // least 10 ms.
        if (write(fd, &byte, 1) != 1 || read(fd, &byte, 1) != 1) Die("ping");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    close(fd);
    std::sort(times.begin(), times.end());
    std::printf("%.2f\n", times[times.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    // Reads argv without a check, so it is called just where argc has been tested.
    auto port = [&](int i) { return static_cast<std::uint16_t>(std::atoi(argv[i])); };
    // The delay may have a fraction: 2.5 becomes 2500 microseconds.
    if (mode == "relay" && argc == 5)
        return Relay(port(2), port(3), std::chrono::microseconds(static_cast<long>(std::atof(argv[4]) * 1000)));
    if (mode == "echo" && argc == 3) return Echo(port(2));
    if (mode == "ping" && argc == 4) return Ping(port(2), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: delay_relay relay LISTEN TARGET ONE_WAY_MS | echo LISTEN | ping PORT COUNT\n");
    return 2;
}
