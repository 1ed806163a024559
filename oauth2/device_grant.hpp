#pragma once
// The device authorization grant (RFC 8628): the user approves a code on another device while
// we poll the token endpoint.

#include <chrono>
#include <functional>
#include <string>

#include "oauth2/server.hpp"

namespace tessaline::oauth2 {

struct DeviceCode {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;  // empty where the server gives none
    std::chrono::seconds expiresIn{0};
    std::chrono::seconds interval{5};
};

// What to do after a token request that brought no token: poll again after `interval`, or stop
// with `failure`.
struct PollStep {
    bool again = false;
    std::chrono::seconds interval{5};
    std::string failure;
    bool refused = false;  // the user or the server said no (access_denied, expired_token)
};

// authorization_pending keeps the interval, slow_down adds 5 seconds to it for this and every
// later request; access_denied and expired_token end the grant, as does any other error.
PollStep NextPoll(const TokenAnswer& answer, std::chrono::seconds interval);

struct DeviceGrantOptions {
    // Shows the user code and where to enter it; called once, before polling starts.
    std::function<void(const DeviceCode&)> prompt;
    // Waits between requests; the tests' own may wait less. Default: sleep_for.
    std::function<void(std::chrono::seconds)> wait;
    // The longest the grant may take, whatever expires_in says.
    std::chrono::seconds longest{900};
};

// Asks for a device code, shows it, and polls until the user approved (the tokens), or the
// user said no, or the code expired (Failure::refused), or the time ran out.
Tokens DeviceGrant(const ServerMetadata& server, const Client& client, const std::string& scope,
                   const Connection& connection, const DeviceGrantOptions& options);

}  // namespace tessaline::oauth2
