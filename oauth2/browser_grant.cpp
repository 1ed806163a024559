/*
 * Signs a user in through the browser with an OAuth 2.0 authorization code and PKCE, then trades
 * the code for tokens. BrowserGrant drives the sequence: it opens a loopback listener, builds an
 * address that points back to it, has a browser opened, waits for the callback and posts the code
 * to the token endpoint. The state and verifier it draws for each run tie these steps together.
 * Judge gives one verdict per callback, which feeds both the page shown in the browser and the
 * exception thrown afterwards. Launcher processes are kept in a list under a mutex, so they can be
 * reaped later without blocking.
 */
#include "oauth2/browser_grant.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "oauth2/cancel.hpp"
#include "oauth2/failure.hpp"
#include "oauth2/loopback.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/url.hpp"

extern char** environ;

namespace tessaline::oauth2 {
namespace {

std::mutex launchers_mutex;
std::vector<pid_t> launchers;  // xdg-open children not yet reaped

// Padding both strings with spaces makes this a whole-word match: "mail" is found in "openid mail"
// but not in "openid mailbox". It relies on scopes being separated by plain spaces.
bool HasScope(const std::string& scope, const std::string& wanted) {
    const std::string padded = " " + scope + " ";
    return padded.find(" " + wanted + " ") != std::string::npos;
}

// The page the browser shows once it is back, and what became of the sign-in.
struct Judged {
    std::string failure;  // empty: go on with the code
    // Selects Failure::Kind::refused over failed in BrowserGrant; it has no meaning while failure
    // is empty.
    bool refused = false;
};

Judged Judge(const CallbackRequest& request, const std::string& state, const ServerMetadata& server) {
    // The state first: an answer to another request says nothing, errors included.
    if (request.state != state) return {"the answer came back with a state that does not match the request", true};
    // The issuer is compared only when the answer carries one; an answer without it goes on to the
    // next check.
    if (!request.issuer.empty() && !IsServersIssuer(server, request.issuer))
        return {"the answer came from another issuer, \"" + Printable(request.issuer) + "\"", true};
    if (!request.error.empty())
        return {"the server answered " + Printable(request.error) +
                    (request.errorDescription.empty() ? "" : " (" + Printable(request.errorDescription) + ")"),
                true};
    if (request.code.empty()) return {"the answer carries no code", false};
    return {};
}

}  // namespace

std::string AuthorizationUrl(const ServerMetadata& server, const std::string& clientId, const std::string& scope,
                             const std::string& redirectUri, const std::string& state, const std::string& challenge,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"response_type", "code"}, {"client_id", clientId},        {"redirect_uri", redirectUri},
        {"scope", scope},          {"state", state},               {"code_challenge", challenge},
        {"code_challenge_method", "S256"}};
    // A prompt given by the caller replaces the default "consent", so the field is not sent twice
    // with conflicting values.
    const bool prompts = std::any_of(extra.begin(), extra.end(), [](const auto& field) { return field.first == "prompt"; });
    if (HasScope(scope, "offline_access") && !prompts) fields.emplace_back("prompt", "consent");
    fields.insert(fields.end(), extra.begin(), extra.end());
    // The endpoint may already have a query: one ending in "/auth?p=1" is continued with "&", one
    // ending in "/auth" with "?".
    const char joiner = server.authorizationEndpoint.find('?') == std::string::npos ? '?' : '&';
    return server.authorizationEndpoint + joiner + FormEncode(fields);
}

// True means only that the launcher process started, not that a browser appeared. Earlier
// launchers are reaped first, and before the lock below is taken: ReapBrowser locks the same
// mutex, which is not recursive.
bool OpenInBrowser(const std::string& url) {
    ReapBrowser();
    std::string program = "xdg-open";
    std::string argument = url;
    // argv needs writable char pointers, hence the local copies. No shell is involved, so an "&"
    // in the address reaches the launcher unchanged.
    char* argv[] = {program.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The launcher's chatter is not ours to show; the address goes to it alone.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    std::lock_guard lock(launchers_mutex);
    launchers.push_back(child);
    return true;
}

// Returns true while at least one launcher is still running.
bool ReapBrowser() {
    std::lock_guard lock(launchers_mutex);
    std::erase_if(launchers, [](pid_t child) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        // With WNOHANG, waitpid gives 0 for a child still running, which stays listed. ECHILD
        // means there is no such child left to wait for, so its entry is dropped rather than kept
        // forever.
        return ended == child || (ended < 0 && errno == ECHILD);
    });
    return !launchers.empty();
}

Tokens BrowserGrant(const ServerMetadata& server, const Client& client, const std::string& scope,
                    const Connection& connection, const BrowserGrantOptions& options) {
    if (server.authorizationEndpoint.empty())
        throw Failure(Failure::Kind::usage, server.issuer + " names no authorization_endpoint: use the device flow");
    if (options.cancel) options.cancel->ThrowIfCancelled();
    // The listener has to exist before the address is built, since the address contains its
    // redirect URI.
    LoopbackListener listener;
    const std::string verifier = RandomText(32), state = RandomText(16);
    const std::string url = AuthorizationUrl(server, client.id, scope, listener.RedirectUri(), state,
                                             CodeChallenge(verifier), options.authorizationParameters);
    const auto open = options.open ? options.open : std::function<bool(const std::string&)>(OpenInBrowser);
    // A launcher that started may still find no browser, and it says so only to itself: the
    // address is given either way.
    const bool opened = open(url);
    if (options.tell)
        options.tell(opened ? "Sign in in the browser window that opened. Where none did, open this address:\n" + url
                            : "No browser could be opened. Open this address to sign in:\n" + url);
    // The clock starts after the browser launch and the message, so time spent there does not
    // shorten the wait.
    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    Judged judged;
    const CallbackRequest request = listener.Wait(deadline, state, [&](const CallbackRequest& came) {
        judged = Judge(came, state, server);
        if (judged.failure.empty()) return std::pair<int, std::string>(200, "Signed in: you may close this window.");
        return std::pair<int, std::string>(400, "Not signed in: " + judged.failure + ".");
    }, options.cancel);
    ReapBrowser();
    // Checked ahead of the verdict, so a cancelled sign-in is reported as cancelled even if a bad
    // answer also came in.
    if (options.cancel) options.cancel->ThrowIfCancelled();
    if (!judged.failure.empty())
        throw Failure(judged.refused ? Failure::Kind::refused : Failure::Kind::failed,
                      "sign-in at " + server.issuer + ": " + judged.failure);
    // The redirect URI must equal the one sent in the authorization address, and the verifier must
    // be the one its challenge was made from, or the server rejects the code.
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "authorization_code"}, {"code", request.code}, {"redirect_uri", listener.RedirectUri()}};
    client.AddTo(form);
    form.emplace_back("code_verifier", verifier);
    const TokenAnswer answer = ReadTokenAnswer(PostForm(server.tokenEndpoint, form, connection), server.tokenEndpoint,
                                               {request.code, verifier, client.secret});
    if (!answer.ok)
        throw Failure(Failure::Kind::refused, "sign-in at " + server.issuer + ": the code was refused: " + answer.error +
                                                  (answer.description.empty() ? "" : " (" + answer.description + ")"));
    CheckIdToken(server, client, answer.tokens);
    return answer.tokens;
}

}  // namespace tessaline::oauth2
