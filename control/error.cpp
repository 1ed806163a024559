/*
 * Gives Errc values a std::error_category, so that they can travel in a std::error_code and be
 * told as text. ErrorCategory hands out the one Category object, and a code that refers to it gets
 * its name and message through the virtual calls.
 */
#include <tessaline/error.hpp>

namespace tessaline {
namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "tessaline"; }
    std::string message(int code) const override {
        // Without a default label, a compiler that checks switches over enums can point out an
        // Errc that has no text.
        switch (static_cast<Errc>(code)) {
            case Errc::invalid_argument: return "invalid procedure call or argument";
            case Errc::overflow: return "overflow";
            case Errc::out_of_range: return "subscript out of range";
            case Errc::resolve_failed: return "the mail server's name did not resolve";
            case Errc::connect_failed: return "the connection to the mail server could not be made";
            case Errc::connection_lost: return "the connection to the mail server broke";
            case Errc::timed_out: return "the mail server did not reply in time";
            case Errc::server_closed: return "the mail server closed the connection early";
            case Errc::server_refused: return "the mail server refused a command";
            case Errc::busy: return "the conversation is already under way";
            case Errc::wrong_thread: return "the control was used on a thread other than its own";
            case Errc::callback_failed: return "host code called by the control threw";
            case Errc::protocol_error: return "the mail server broke the protocol";
            case Errc::limit_exceeded: return "the mail server sent more than the limits allow";
            case Errc::too_slow: return "the mail server sent too slowly";
            case Errc::deadline_passed: return "the call did not end within its deadline";
            case Errc::tls_failed: return "the secure connection to the mail server failed";
            case Errc::tls_unavailable: return "the mail server offers no secure connection";
            case Errc::auth_unavailable: return "the mail server offers no usable authentication";
            case Errc::server_busy: return "the mail server cannot serve the mailbox now: try later";
        }
        // An error_code can carry any int, so a value that matches no case ends here.
        return "unknown error";
    }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
    // Categories compare by address: a second instance would make codes with the same value
    // unequal. As a function's static it is built on the first call, even one made during another
    // file's static initialisation.
    static const Category category;
    return category;
}

}  // namespace tessaline
