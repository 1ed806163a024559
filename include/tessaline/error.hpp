#pragma once
// Failures of the control's methods. Every failure is a tessaline::Error whose code() lies in the
// category tessaline::ErrorCategory(); the numbers 5, 6 and 9 are the automation run-time errors.

#include <stdexcept>
#include <string>
#include <system_error>

#include <tessaline/export.hpp>

namespace tessaline {

enum class Errc {
    invalid_argument = 5,   // an argument or property that the method cannot use
    overflow = 6,           // a number beyond the 16-bit range
    out_of_range = 9,       // a message number outside the table
    resolve_failed = 100,   // the mail server's name did not resolve
    connect_failed = 101,   // the connection could not be made
    connection_lost = 102,  // the connection broke (reset, write or read error)
    timed_out = 103,        // no reply within the time-out
    server_closed = 104,    // the server closed the connection before the conversation ended
    server_refused = 105,   // the server answered a command negatively
    busy = 106,             // the method was called while the same conversation is under way
    wrong_thread = 107,     // the method was called on a thread other than the control's own
    callback_failed = 108,  // host code called by the control (trace, progress) threw
    protocol_error = 109,   // the server sent what the protocol does not allow at that point
    limit_exceeded = 110,   // the server sent more than a limit allows (Options::limits)
    too_slow = 111,         // a reply came slower than the low-speed limit
    deadline_passed = 112,  // the call did not end within Options::deadline
    tls_failed = 113,       // the secure connection failed: its handshake, or the server's certificate
    tls_unavailable = 114,  // the server does not offer, or refuses, STARTTLS or STLS
    auth_unavailable = 115, // the server offers no authentication the control can use
    server_busy = 116,      // the server cannot serve the mailbox now (in use, log-in delay, a temporary failure): try later
};

TESSALINE_API const std::error_category& ErrorCategory() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), ErrorCategory()};
}

// Exported with its type information, so that a host catches it across the library boundary.
class TESSALINE_API Error : public std::runtime_error {
public:
    // message is complete on its own: it names what failed and where, never a password.
    // cause is the underlying network error, where there is one.
    Error(Errc code, const std::string& message, std::error_code cause = {})
        : std::runtime_error(message), code_(make_error_code(code)), cause_(cause) {}

    const std::error_code& code() const noexcept { return code_; }
    const std::error_code& cause() const noexcept { return cause_; }

private:
    std::error_code code_;
    std::error_code cause_;
};

}  // namespace tessaline

template <>
struct std::is_error_code_enum<tessaline::Errc> : std::true_type {};
