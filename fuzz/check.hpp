#pragma once
// What the fuzz targets share: an invariant that aborts the run when it breaks, and the loop
// run until nothing more is ready.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "socket/event_loop.hpp"

namespace tessaline::fuzzing {

// Aborts with the broken invariant, so that libFuzzer keeps the input that broke it.
inline void Require(bool holds, std::string_view invariant) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(invariant.size()), invariant.data());
    std::abort();
}

// Runs every handler that is ready, and those they make ready, until none is left. Time-outs
// lie an hour away, so only the scripted server's deliveries run.
inline void RunReady(net::EventLoop& loop) {
    while (loop.Io().poll() > 0) {
    }
}

}  // namespace tessaline::fuzzing
