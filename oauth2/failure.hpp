#pragma once
// How an OAuth 2.0 step failed, so that a host can tell the user what to do: sign in again
// (refused), check the network (network), or fix what it was given (usage).

#include <stdexcept>
#include <string>

namespace tessaline::oauth2 {

class Failure : public std::runtime_error {
public:
    enum class Kind {
        refused,    // the authorization server said no: access_denied, invalid_grant, a wrong state
        network,    // no answer, a refused certificate, a time-out
        usage,      // what the host gave cannot work: no sign-in stored, an issuer that is no HTTPS address
        failed,     // anything else: an answer that makes no sense, a store that cannot be written
    };
    Failure(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace tessaline::oauth2
