/*
 * Signs a user in from a program that needs no browser of its own: one POST fetches a device code,
 * then the token endpoint is polled until tokens come, an error ends the grant or the time is up.
 * DeviceGrant drives this; AskDeviceCode checks the first answer before anything is shown, and
 * NextPoll, which keeps no state, turns a failed token answer into the next step. The interval is
 * carried from round to round, so a slow_down also holds for later requests. Failures are thrown,
 * their kind telling a refusal from a missing or senseless answer.
 */
#include "oauth2/device_grant.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "oauth2/failure.hpp"
#include "oauth2/url.hpp"

namespace tessaline::oauth2 {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;
constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// A missing field and one of another type both give "", so callers need only one test for
// emptiness.
std::string StringField(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Takes positive integers only, and caps them at a day so that adding them to a clock time cannot
// overflow. With a fallback of 5: 30 gives 30, 10000000 gives 86400, and 0, -3, 2.5 or the string
// "30" give 5.
seconds SecondsField(const Json& object, const char* name, seconds fallback) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer() || found->get<long long>() <= 0) return fallback;
    return seconds(std::min<long long>(found->get<long long>(), 86400));
}

DeviceCode AskDeviceCode(const ServerMetadata& server, const Client& client, const std::string& scope,
                         const Connection& connection) {
    const std::string& endpoint = server.deviceAuthorizationEndpoint;
    if (endpoint.empty())
        throw Failure(Failure::Kind::usage, server.issuer + " offers no device authorization: use the browser flow");
    std::vector<std::pair<std::string, std::string>> form;
    client.AddTo(form);
    form.emplace_back("scope", scope);
    const HttpsAnswer answer = PostForm(endpoint, form, connection);
    if (!answer.answered) throw Failure(Failure::Kind::network, "no answer from " + endpoint + ": " + answer.error);
    // With exceptions off, a body that does not parse gives a discarded value, which is no object
    // either, so the next test covers both cases. It comes before the status test: an HTML error
    // page ends as failed, not as refused.
    const Json body = Json::parse(answer.body, nullptr, false);
    if (!body.is_object()) throw Failure(Failure::Kind::failed, endpoint + " answered HTTP " + std::to_string(answer.status) + " without JSON");
    if (answer.status != 200) {
        const std::string description = StringField(body, "error_description");
        throw Failure(Failure::Kind::refused, server.issuer + " refused a device code: " + Printable(StringField(body, "error")) +
                                                  (description.empty() ? "" : " (" + Printable(description) + ")"));
    }
    DeviceCode code;
    // Kept as received, because every poll sends it back; the user code is the one passed through
    // Printable, as it is there to be shown.
    code.deviceCode = StringField(body, "device_code");
    code.userCode = Printable(StringField(body, "user_code"));
    code.verificationUri = StringField(body, "verification_uri");
    code.verificationUriComplete = StringField(body, "verification_uri_complete");
    // The fallback of 0 marks a missing lifetime, which the check below rejects; a missing
    // interval is no error and becomes 5 seconds.
    code.expiresIn = SecondsField(body, "expires_in", seconds(0));
    code.interval = SecondsField(body, "interval", seconds(5));
    if (code.deviceCode.empty() || code.userCode.empty() || !IsHttpsUrl(code.verificationUri) ||
        code.expiresIn == seconds(0))
        throw Failure(Failure::Kind::failed, endpoint + " answered without a device_code, user_code, HTTPS verification_uri and expires_in");
    // This address is optional, so an unusable one is dropped and the sign-in goes on with the
    // plain one.
    if (!code.verificationUriComplete.empty() && !IsHttpsUrl(code.verificationUriComplete)) code.verificationUriComplete.clear();
    return code;
}

}  // namespace

// Two slow_down answers in a row take an interval of 5 to 10 and then 15, since the caller passes
// the last result back in.
PollStep NextPoll(const TokenAnswer& answer, seconds interval) {
    PollStep step;
    step.interval = interval;
    if (answer.error == "authorization_pending") {
        step.again = true;
    } else if (answer.error == "slow_down") {
        step.again = true;
        step.interval = interval + seconds(5);
    } else if (answer.error == "access_denied") {
        step.refused = true;
        step.failure = "the sign-in was denied";
    } else if (answer.error == "expired_token") {
        step.refused = true;
        step.failure = "the code expired before it was approved";
    } else {
        // Leaves refused unset, so DeviceGrant throws this as Kind::failed.
        step.failure = "the token endpoint answered " + answer.error +
                       (answer.description.empty() ? "" : " (" + answer.description + ")");
    }
    return step;
}

Tokens DeviceGrant(const ServerMetadata& server, const Client& client, const std::string& scope,
                   const Connection& connection, const DeviceGrantOptions& options) {
    const DeviceCode code = AskDeviceCode(server, client, scope, connection);
    if (options.prompt) options.prompt(code);
    std::function<void(seconds)> wait = options.wait;
    if (!wait) wait = [](seconds pause) { std::this_thread::sleep_for(pause); };
    // The shorter limit wins: expires_in 1800 with longest 900 gives 900 seconds. The steady clock
    // keeps a change of the system time from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::min(code.expiresIn, options.longest);
    seconds interval = code.interval;
    // Every round waits at least a second, so the rounds are bounded by the deadline.
    while (std::chrono::steady_clock::now() + interval < deadline) {
        wait(interval);
        std::vector<std::pair<std::string, std::string>> form = {{"grant_type", kDeviceGrantType},
                                                                 {"device_code", code.deviceCode}};
        client.AddTo(form);
        const TokenAnswer answer = ReadTokenAnswer(PostForm(server.tokenEndpoint, form, connection), server.tokenEndpoint,
                                                   {code.deviceCode, client.secret});
        if (answer.ok) {
            CheckIdToken(server, client, answer.tokens);
            return answer.tokens;
        }
        const PollStep step = NextPoll(answer, interval);
        if (!step.again)
            throw Failure(step.refused ? Failure::Kind::refused : Failure::Kind::failed, "device sign-in at " + server.issuer + ": " + step.failure);
        interval = std::max(step.interval, seconds(1));
    }
    // Reached as soon as another wait would not end before the deadline, so it can come up to one
    // interval earlier than the time it names.
    throw Failure(Failure::Kind::refused, "device sign-in at " + server.issuer + ": the code was not approved in time (" +
                                              std::to_string(std::min(code.expiresIn, options.longest).count()) + " s)");
}

}  // namespace tessaline::oauth2
