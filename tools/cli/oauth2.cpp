// tessaline oauth2, and --oauth2 on send and get (oauth2.hpp).

#include "tools/cli/oauth2.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

#include "discovery/provider_table.hpp"
#include "tools/cli/token_command.hpp"

namespace tessaline::cli {

namespace oauth2 = tessaline::oauth2;

namespace {

// Kept::keyring returns silently; any other value is reported as the file fallback. Both login and
// the callback set in UseOAuth2 come through here, and the text goes to standard error so that
// standard output carries results only.
void WarnWhereKept(oauth2::Kept where, const oauth2::TokenStore& store, const oauth2::Account& account) {
    if (where == oauth2::Kept::keyring) return;
    std::cerr << "tessaline: warning: no Secret Service keyring took the refresh token ("
              << store.KeyringProblem() << "): it is kept unencrypted in " << store.FileFor(account).string()
              << ", readable by you alone\n";
}

// The sign-in kept for the address; --issuer and --client-id choose where there are several.
oauth2::SignIn KeptSignIn(const Arguments& args, const std::string& address, oauth2::TokenStore& store) {
    // Each option narrows the list only when it is given, and both compare whole strings: an
    // --issuer typed with a trailing slash does not match a sign-in kept without one.
    std::vector<oauth2::SignIn> found;
    for (const oauth2::SignIn& signIn : store.Find(address)) {
        if (args.Has("--issuer") && signIn.account.issuer != args.Value("--issuer")) continue;
        if (args.Has("--client-id") && signIn.account.clientId != args.Value("--client-id")) continue;
        found.push_back(signIn);
    }
    // Reached both when nothing is kept for the address and when the options excluded all that
    // was. Thrown as a Failure of kind usage, which StatusOf turns into kUsage.
    if (found.empty()) throw oauth2::Failure(oauth2::Failure::Kind::usage, oauth2::NotSignedIn(address));
    if (found.size() > 1) {
        std::string kept;
        // Every remaining candidate is spelled out as the options that select it, so that one line
        // can be copied back into the command.
        for (const oauth2::SignIn& signIn : found) kept += "\n  --issuer " + signIn.account.issuer + " --client-id " + signIn.account.clientId;
        throw UsageError{address + " is signed in more than once: choose one with" + kept + "\n"};
    }
    return found.front();
}

// --issuer, else the issuer of the address's provider where the table knows one.
std::string IssuerFor(const Arguments& args, const std::string& address) {
    // An issuer named by the user wins before any table lookup, so an address of an unknown
    // provider can still sign in, and the HasOAuth2 check below does not apply to it.
    if (args.Has("--issuer")) return args.Required("--issuer");
    const tessaline::discovery::ProviderProfile* profile = tessaline::discovery::FindProvider(address);
    if (!profile) throw UsageError{"--issuer is required: the provider of " + address + " is none of those known"};
    if (!profile->HasOAuth2())
        throw UsageError{std::string(profile->name) + " has no OAuth 2.0 sign-in for mail that an app may register for: log "
                         "in with " + (profile->logins.appPassword ? "an app password" : "the password") +
                         " (TESSALINE_PASSWORD or --password-file)"};
    // The issuer was picked from the table rather than by the user, so it is named before the
    // sign-in starts.
    std::cerr << "tessaline: note: " << profile->name << " signs in at " << profile->oauth2.issuer << "\n";
    return std::string(profile->oauth2.issuer);
}

// The issuer is settled first because the default mail scope, the full scope and the provider's
// note all derive from it. Options are checked before Login runs, so a usage error leaves nothing
// half done.
int OAuth2Login(const Arguments& args, const std::string& address) {
    const std::string issuer = IssuerFor(args, address);
    // --scope replaces the mail scope alone; ScopeFor still builds the full request from it and
    // the issuer.
    const std::string mailScope = args.Has("--scope") ? args.Value("--scope") : oauth2::MailScopeOf(issuer);
    oauth2::SignIn signIn{{issuer, args.Required("--client-id"), address},
                          oauth2::ScopeFor(mailScope, issuer),
                          args.Value("--cafile"),
                          args.Value("--client-secret")};
    // Looked up by issuer, not by address, so that the note also appears when --issuer was given
    // by hand. It is only a note: the sign-in goes ahead without a secret.
    const tessaline::discovery::ProviderProfile* profile = tessaline::discovery::FindProviderByIssuer(issuer);
    if (profile && profile->oauth2.clientSecret && signIn.clientSecret.empty())
        std::cerr << "tessaline: note: " << profile->name << " gives a desktop app a client secret with its client id, "
                  << "and may refuse the sign-in without it: add --client-secret\n";
    // The path stays with the sign-in and is used again by later runs, which may start in another
    // directory: ca.pem given in /home/u/mail becomes /home/u/mail/ca.pem. An empty path must stay
    // empty, as it means that no file was named.
    if (!signIn.caFile.empty()) signIn.caFile = std::filesystem::absolute(signIn.caFile).string();
    const std::string flow = args.Has("--flow") ? args.Value("--flow") : "browser";
    // Rejecting other words here is what lets the choice below treat everything but device as
    // browser.
    if (flow != "browser" && flow != "device") throw UsageError{"--flow wants browser or device, not \"" + flow + "\""};
    const std::chrono::seconds limit = TimeoutArgument(args, std::chrono::seconds(300));
    oauth2::LoginOptions login;
    login.flow = flow == "device" ? oauth2::Flow::device : oauth2::Flow::browser;
    login.device.longest = limit;
    login.device.prompt = [](const oauth2::DeviceCode& code) {
        std::cerr << "To sign in, open " << code.verificationUri << " and enter the code " << code.userCode << "\n";
        // A server may leave out the complete address, which already carries the code, so the
        // second line is printed only where there is one.
        if (!code.verificationUriComplete.empty())
            std::cerr << "or open " << code.verificationUriComplete << "\n";
        std::cerr << "Waiting for the approval (" << code.expiresIn.count() << " s at most)...\n" << std::flush;
    };
    login.browser.wait = limit;
    login.browser.tell = [](const std::string& text) { std::cerr << text << "\n" << std::flush; };
    oauth2::TokenStore store = oauth2::TokenStore::ForUser();
    // The whole sign-in may wait for a person, but a single connection should not: with the
    // default limit of 300 s it gets 30 s, and with --timeout 10 it gets 10 s.
    const oauth2::Connection connection{signIn.caFile, std::min(limit, std::chrono::seconds(30))};
    const oauth2::Kept where = oauth2::Login(signIn, login, store, connection);
    WarnWhereKept(where, store, signIn.account);
    // Reached only once Login has returned, so a sign-in that throws never prints this line.
    std::cout << "signed in: " << address << " at " << signIn.account.issuer << "; the refresh token is kept "
              << (where == oauth2::Kept::keyring ? "in the keyring" : "in " + store.FileFor(signIn.account).string()) << "\n";
    return kOk;
}

// KeptSignIn comes before SignOut, so an address with several sign-ins is refused as ambiguous
// before anything is revoked or removed. The connection uses the authorities file kept at login.
int OAuth2Logout(const Arguments& args, const std::string& address) {
    oauth2::TokenStore store = oauth2::TokenStore::ForUser();
    const oauth2::SignIn signIn = KeptSignIn(args, address, store);
    const oauth2::Logout done = oauth2::SignOut(signIn, store, {signIn.caFile, TimeoutArgument(args, std::chrono::seconds(30))});
    // A failed revocation is reported but does not fail the command: the exit status is still kOk,
    // as it also is when nothing was there to remove.
    if (!done.revocation.empty())
        std::cerr << "tessaline: note: the server did not revoke the refresh token: " << done.revocation << "\n";
    std::cout << (done.removed ? "signed out: " : "nothing was kept for ") << address << " at " << signIn.account.issuer << "\n";
    return kOk;
}

}  // namespace

// The defaults named here (browser, 300 seconds) are set in OAuth2Login, and the exit statuses for
// a failed sign-in come from StatusOf; change them together.
const std::string kOAuth2Help =
    "usage: tessaline oauth2 login --address ADDRESS [--issuer URL] --client-id ID [options]\n"
    "       tessaline oauth2 logout --address ADDRESS [--issuer URL --client-id ID]\n"
    "login signs ADDRESS in at the OAuth 2.0 authorization server URL (HTTPS; its endpoints\n"
    "from URL/.well-known/openid-configuration, else .../oauth-authorization-server) as the\n"
    "app registered there as ID, and keeps the refresh token: in the Secret Service keyring\n"
    "where one is reachable, otherwise (with a warning) unencrypted in a file only you can\n"
    "read under $XDG_STATE_HOME/tessaline/ (default ~/.local/state/tessaline/). Then\n"
    "send --oauth2 and get --oauth2 log in with access tokens refreshed from it.\n"
    "  --address ADDRESS    the mail account (--from ADDRESS says the same)\n"
    "  --issuer URL         the authorization server, https://...; without it, that of\n"
    "                       ADDRESS's provider where it is a known one (Gmail, Outlook.com)\n"
    "  --client-id ID       the app's client id there (register your own with the provider)\n"
    "  --client-secret S    the secret the provider gave the app with ID, where it gives\n"
    "                       desktop apps one (Google); kept with the sign-in, never shown\n"
    "  --scope SCOPE        the provider's mail scope, asked for with \"openid\n"
    "                       offline_access\" (offline_access not for Google, which refuses\n"
    "                       it); without it that of a known provider, else only those two\n"
    "  --flow FLOW          browser (default): sign in in the browser, which xdg-open opens,\n"
    "                       and which comes back to this program on 127.0.0.1; device: a code\n"
    "                       to enter at the server's address on any device (not for Google's\n"
    "                       mail, which takes the browser flow alone)\n"
    "  --cafile FILE        trust the authorities in FILE (PEM) for the server, also later\n"
    "                       when the token is refreshed\n"
    "  --timeout SECONDS    how long the sign-in may take (default 300)\n"
    "logout forgets the refresh token, after asking the server to revoke it where it can.\n"
    "Exit status: 0 done, 1 other failure, 2 usage error (no sign-in kept, say), 3 refused (the\n"
    "sign-in denied, expired or answered with the wrong state), 4 network failure.\n";

// --oauth2 or --oauth2-token-command, for the account `address`. With --oauth2, the access
// tokens, so that one the server refuses can be dropped (DropRefusedToken).
std::shared_ptr<oauth2::AccessTokens> UseOAuth2(const Arguments& args, const std::string& address, tessaline::Options& options) {
    if (args.Has("--oauth2") && args.Has("--oauth2-token-command"))
        throw UsageError{"choose one of --oauth2 and --oauth2-token-command"};
    // Without --oauth2 the external command supplies the token. The null result tells callers that
    // there is no token object to drop, so DropRefusedToken returns false and no second try
    // follows.
    if (!args.Has("--oauth2")) {
        if (!args.Has("--oauth2-token-command"))
            throw UsageError{"an OAuth 2.0 log-in wants --oauth2 (after tessaline oauth2 login) or --oauth2-token-command"};
        UseTokenCommand(args, options);
        return nullptr;
    }
    oauth2::TokenStore store = oauth2::TokenStore::ForUser();
    const oauth2::SignIn signIn = KeptSignIn(args, address, store);
    const oauth2::Connection connection{signIn.caFile, TimeoutArgument(args, std::chrono::seconds(30))};
    // Shared by the caller and the callback in options: Refused, called through one, has to act on
    // the same object that the other asks for the next token. The callback's copy also keeps it
    // alive for as long as options can call it.
    auto tokens = std::make_shared<oauth2::AccessTokens>(signIn, store, connection);
    // The account is copied because signIn is a local that ends with this function, while the
    // callback lives on. Capturing tokens here would make the object own itself and never be
    // freed.
    tokens->stored = [account = signIn.account](oauth2::Kept where, const oauth2::TokenStore& kept) {
        WarnWhereKept(where, kept, account);
    };
    options.oauth2Token = [tokens] { return tokens->Get(); };
    return tokens;
}

// A conversation that the server ended by refusing the access token as invalid (revoked, or
// expired before its time) may go once more: the token is dropped, and the next one is freshly
// refreshed. True where that is so; nothing was sent or fetched with the refused one (the
// log-in comes first).
bool DropRefusedToken(const std::shared_ptr<oauth2::AccessTokens>& tokens, const std::error_code& code,
                      const std::string& message) {
    // The null test must come first, since the token is used below. A refusal code alone is not
    // enough: the server's message must also say that the token was invalid, or a new one would
    // not help.
    if (!tokens || code != tessaline::Errc::server_refused || !oauth2::RefusedAsInvalid(message)) return false;
    // Must happen before the caller tries again, because that try asks the same object for its
    // token.
    tokens->Refused();
    std::cerr << "tessaline: note: the server refused the OAuth 2.0 access token; trying once more with a new one\n";
    return true;
}

// After the second try: a freshly refreshed token refused too is for the user to mend.
void NoteSecondRefusal(bool retried, const std::error_code& code, const std::string& message) {
    // retried keeps this quiet on a first refusal, which DropRefusedToken handles. It only prints;
    // the caller still decides the exit status.
    if (retried && code == tessaline::Errc::server_refused && oauth2::RefusedAsInvalid(message))
        std::cerr << "tessaline: a freshly refreshed access token was refused too: the server no longer takes this "
                     "sign-in for mail; sign in again with tessaline oauth2 login\n";
}

// argv[2] holds the action, as in tessaline oauth2 login --address ADDRESS. A missing action
// becomes an empty string and fails the same test as a wrong one.
int OAuth2(int argc, char** argv) {
    const std::string action = argc > 2 ? argv[2] : "";
    if (action != "login" && action != "logout") throw UsageError{"oauth2 wants login or logout"};
    // One list of options serves both actions, so an option added to either has to be named here.
    // The 3 is the index of the first argument after the action.
    const Arguments args(argc, argv, {}, {"--address", "--from", "--issuer", "--client-id", "--client-secret", "--scope", "--flow", "--cafile", "--timeout"}, 3);
    // Giving both names is accepted when they agree, so it does not matter which of them is read
    // next.
    if (args.Has("--address") && args.Has("--from") && args.Value("--address") != args.Value("--from"))
        throw UsageError{"--address and --from name two addresses: give one"};
    const std::string address = AddressArgument(args, args.Has("--from") ? "--from" : "--address");
    return action == "login" ? OAuth2Login(args, address) : OAuth2Logout(args, address);
}

// Gives failures thrown by the sign-in code the exit statuses that the help text promises.
Status StatusOf(const oauth2::Failure& failure) {
    // There is no default case, so that a compiler can warn when a new Kind is not handled here.
    switch (failure.kind()) {
    case oauth2::Failure::Kind::refused: return kRefused;
    case oauth2::Failure::Kind::network: return kNetwork;
    case oauth2::Failure::Kind::usage: return kUsage;
    case oauth2::Failure::Kind::failed: return kFailed;
    }
    // Covers a value outside the enumeration, and keeps the function from ending without a result.
    return kFailed;
}

}  // namespace tessaline::cli
