// The exit status of a failure the control reports (status.hpp).

#include "tools/cli/status.hpp"

#include <tessaline/qorvane.hpp>

namespace tessaline::cli {

Status StatusOf(const std::error_code& code) {
    if (code == Errc::server_refused) return kRefused;
    if (code == Errc::tls_unavailable || code == Errc::auth_unavailable) return kRefused;
    if (code == Errc::resolve_failed || code == Errc::connect_failed || code == Errc::connection_lost ||
        code == Errc::timed_out || code == Errc::server_closed || code == Errc::tls_failed)
        return kNetwork;
    // A reply slower than the low-speed limit and a call past its deadline are time-outs too.
    if (code == Errc::too_slow || code == Errc::deadline_passed) return kNetwork;
    if (code == Errc::invalid_argument) return kUsage;
    if (code == Errc::server_busy) return kBusy;
    return kFailed;
}

}  // namespace tessaline::cli
