/*
 * Maps the stage at which a socket operation failed to an error code, one case per stage and with
 * no state.
 */
#pragma once
// How a socket failure reads as an error of the control.

#include <tessaline/error.hpp>

#include "socket/winsock.hpp"

namespace tessaline {

inline Errc ErrcOf(net::FailureStage stage) {
    switch (stage) {
        case net::FailureStage::resolve: return Errc::resolve_failed;
        case net::FailureStage::connect: return Errc::connect_failed;
        case net::FailureStage::transfer: return Errc::connection_lost;
        case net::FailureStage::timeout: return Errc::timed_out;
        case net::FailureStage::too_slow: return Errc::too_slow;
        case net::FailureStage::deadline: return Errc::deadline_passed;
        case net::FailureStage::tls: return Errc::tls_failed;
        // Shares its code with the connect stage, so the code alone cannot tell the two apart.
        case net::FailureStage::proxy: return Errc::connect_failed;
    }
    // Reached only by a value no case lists; without a default, compilers can warn about an
    // unhandled new stage.
    return Errc::connection_lost;
}

}  // namespace tessaline
