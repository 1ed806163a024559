#pragma once
// A sign-in the user may call off from another thread: Cancel() ends a loopback wait at once
// (its descriptor becomes readable, so a poll that watches it wakes), and the steps between the
// requests look at Cancelled() before they go on; a request under way that was given the flag
// (Connection::stop) is given up within about a second.

#include <atomic>
#include <stdexcept>
#include <string>

#include "oauth2/failure.hpp"

namespace tessaline::oauth2 {

class Cancellation {
public:
    // Throws Failure where the system gives no descriptor to wake a wait with.
    Cancellation();
    ~Cancellation();
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Safe from any thread, any number of times.
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }
    // The flag itself, for a request that looks at it while it runs (Connection::stop).
    const std::atomic<bool>* Flag() const { return &cancelled_; }
    // Readable once Cancel() was called: for poll() beside what a wait watches.
    int Descriptor() const { return event_; }

    // Throws Cancelled where Cancel() was called.
    void ThrowIfCancelled() const;

private:
    std::atomic<bool> cancelled_{false};
    int event_ = -1;
};

// What a cancelled sign-in throws: nothing it did is kept.
class Cancelled : public Failure {
public:
    Cancelled() : Failure(Failure::Kind::failed, "the sign-in was cancelled") {}
};

}  // namespace tessaline::oauth2
