#pragma once
// The authorization code grant with PKCE (S256) through a loopback redirect: the user signs in
// in the browser, which comes back to a one-shot listener on 127.0.0.1 with the code.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "oauth2/server.hpp"

namespace tessaline::oauth2 {

class Cancellation;

struct BrowserGrantOptions {
    // Opens the address in the user's browser; false where it could not. Default: OpenInBrowser.
    std::function<bool(const std::string& url)> open;
    // Tells the user where to sign in: the address, to open by hand where no browser opened.
    std::function<void(const std::string& text)> tell;
    // How long the user has to sign in.
    std::chrono::seconds wait{300};
    // Where set, its Cancel() calls the sign-in off: the browser's wait ends at once, and no
    // step after it runs (Login keeps nothing). Cancelled is thrown.
    const Cancellation* cancel = nullptr;
    // Added to the authorization request: what the provider wants besides the standard fields
    // (Google: access_type=offline and prompt=consent). Login fills it from the provider table
    // where it is empty.
    std::vector<std::pair<std::string, std::string>> authorizationParameters;
};

// The authorization request's address (with response_type=code, the S256 challenge, the state
// and, for offline_access, prompt=consent, which servers want before they hand out a refresh
// token), and `extra` after them (a prompt there takes the place of that one).
std::string AuthorizationUrl(const ServerMetadata& server, const std::string& clientId, const std::string& scope,
                             const std::string& redirectUri, const std::string& state, const std::string& challenge,
                             const std::vector<std::pair<std::string, std::string>>& extra = {});

// Runs xdg-open URL without a shell and without waiting for it; false where it could not start.
// The child is reaped by ReapBrowser, so that no zombie stays.
bool OpenInBrowser(const std::string& url);
// Collects a browser launcher that has ended; true while one still runs.
bool ReapBrowser();

// The whole grant: listener, browser, callback (state and issuer checked), code exchanged for
// tokens with the verifier. Failure::refused where the user or the server said no or the answer
// did not match the request; Failure::network where the browser did not come back in time.
Tokens BrowserGrant(const ServerMetadata& server, const Client& client, const std::string& scope,
                    const Connection& connection, const BrowserGrantOptions& options);

}  // namespace tessaline::oauth2
