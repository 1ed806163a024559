#include "oauth2/cancel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tessaline::oauth2 {

Cancellation::Cancellation() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (event_ < 0)
        throw Failure(Failure::Kind::failed, std::string("no descriptor to cancel the sign-in with: ") + std::strerror(errno));
}

Cancellation::~Cancellation() { close(event_); }

void Cancellation::Cancel() {
    if (cancelled_.exchange(true)) return;
    // The counter is never read back, so it stays readable from now on: every later poll wakes too.
    const std::uint64_t one = 1;
    while (write(event_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Cancellation::ThrowIfCancelled() const {
    if (Cancelled()) throw oauth2::Cancelled();
}

}  // namespace tessaline::oauth2
