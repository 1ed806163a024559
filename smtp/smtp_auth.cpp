#include "smtp/smtp_auth.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"

namespace tessaline::smtp {
namespace {

bool HasWord(std::string_view words, std::string_view word) {
    std::istringstream in{std::string(words)};
    for (std::string w; in >> w;)
        if (w == word) return true;
    return false;
}

// A line that holds the credential: traced as this.
const std::string kShownSecret(text::SecretMask::kMasked);
const std::string kCancel = "*";
// OAUTHBEARER's answer to an error challenge: the byte 0x01, which asks the server to end the
// exchange with its refusal.
const std::string kOAuthBearerDone = "AQ==";

constexpr std::size_t kLongestReasonField = 100;

// The string value of "key" in a JSON object; nothing when the text is no JSON object, the key is
// absent or its value is no string. Only printable ASCII is kept, and at most a short reason's
// worth, so that a server cannot put line breaks or controls into an error text.
std::optional<std::string> StringField(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    std::string value;
    for (char c : found->get_ref<const std::string&>()) {
        if (value.size() == kLongestReasonField) break;
        if (c >= ' ' && c <= '~') value += c;
    }
    return value;
}

// What an error challenge says, for an error text: its status, and the scope it asks for. The
// server's words are masked, the words around them are not.
std::string ReasonOf(std::string_view challenge, const text::SecretMask& mask) {
    const std::optional<std::string> json = text::FromBase64(challenge);
    if (!json) return "an error challenge that is not base64";
    const nlohmann::json parsed = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
    const std::optional<std::string> status = StringField(parsed, "status");
    const std::optional<std::string> scope = StringField(parsed, "scope");
    std::string reason = status ? mask.Mask(*status) : "an error without a status";
    if (scope && !scope->empty()) reason += " (scope " + mask.Mask(*scope) + ")";
    return reason;
}

}  // namespace

SmtpAuth::SmtpAuth(Credential credential) : credential_(std::move(credential)) {
    mask_.AddSecret(credential_.secret);
    if (credential_.secret.empty()) return;  // then no response holds a secret
    for (const std::string& response : SecretResponses()) mask_.AddSent(response);
}

std::optional<SmtpAuth::Mechanism> SmtpAuth::Choose(std::string_view offered, Kind kind) {
    // In order of preference: PLAIN says it all in one line; OAUTHBEARER is the standard form
    // of what XOAUTH2 does, and says why a token was refused.
    const auto preferred = kind == Kind::password ? std::vector<Mechanism>{Mechanism::plain, Mechanism::login}
                                                  : std::vector<Mechanism>{Mechanism::oauthbearer, Mechanism::xoauth2};
    for (Mechanism mechanism : preferred)
        if (HasWord(offered, Keyword(mechanism))) return mechanism;
    return std::nullopt;
}

std::string_view SmtpAuth::Keyword(Mechanism mechanism) {
    switch (mechanism) {
        case Mechanism::plain: return "PLAIN";
        case Mechanism::login: return "LOGIN";
        case Mechanism::xoauth2: return "XOAUTH2";
        case Mechanism::oauthbearer: return "OAUTHBEARER";
    }
    return "";
}

std::string SmtpAuth::Wanted(Kind kind) {
    return kind == Kind::password ? "AUTH PLAIN nor AUTH LOGIN" : "AUTH OAUTHBEARER nor AUTH XOAUTH2";
}

SmtpAuth::Line SmtpAuth::Begin(Mechanism mechanism, std::size_t longestCommand) {
    mechanism_ = mechanism;
    answered_ = 0;
    responseGiven_ = false;
    reason_.clear();
    const std::string command = Name(mechanism);
    const std::optional<std::string> initial = InitialResponse();
    if (!initial) return {command, command};
    std::string line = command + " " + text::Base64(*initial);
    if (line.size() > longestCommand) return {command, command};  // the response follows the first challenge
    responseGiven_ = true;
    return {std::move(line), command + " " + kShownSecret};
}

SmtpAuth::Line SmtpAuth::Answer(std::string_view challenge) {
    const std::size_t step = answered_++;
    // LOGIN asks for the user, then the password ("Username:", "Password:"), each in base64.
    if (mechanism_ == Mechanism::login) {
        if (step == 0) return {text::Base64(credential_.user), kShownSecret};
        if (step == 1) return {text::Base64(credential_.secret), kShownSecret};
        return {kCancel, kCancel};
    }
    if (!responseGiven_) {
        // The AUTH command went without its response: the first challenge asks for it.
        responseGiven_ = true;
        if (std::optional<std::string> response = InitialResponse()) return {text::Base64(*response), kShownSecret};
        return {kCancel, kCancel};
    }
    if (mechanism_ == Mechanism::plain) return {kCancel, kCancel};
    return ErrorChallenge(challenge);
}

// A challenge after the token: the server refused it and says why. The mechanism's required
// answer goes out once; anything further is cancelled.
SmtpAuth::Line SmtpAuth::ErrorChallenge(std::string_view challenge) {
    if (!reason_.empty()) return {kCancel, kCancel};
    reason_ = ReasonOf(challenge, mask_);
    if (mechanism_ == Mechanism::oauthbearer) return {kOAuthBearerDone, kOAuthBearerDone};
    return {"", ""};
}

std::optional<std::string> SmtpAuth::InitialResponse() const {
    switch (mechanism_) {
        case Mechanism::plain: return PlainResponse();
        case Mechanism::xoauth2: return XOAuth2Response();
        case Mechanism::oauthbearer: return OAuthBearerResponse();
        case Mechanism::login: break;
    }
    return std::nullopt;
}

std::vector<std::string> SmtpAuth::SecretResponses() const {
    // LOGIN's password line is the secret alone, which the mask knows in base64 already.
    if (credential_.kind == Kind::token) return {XOAuth2Response(), OAuthBearerResponse()};
    return {PlainResponse()};
}

// RFC 4616: no authorization identity, the user, the password, each after a NUL.
std::string SmtpAuth::PlainResponse() const {
    return std::string(1, '\0') + credential_.user + '\0' + credential_.secret;
}

// The form Google and Microsoft defined: the user and the bearer token, each field ended by 0x01,
// and the whole ended by another.
std::string SmtpAuth::XOAuth2Response() const {
    return "user=" + credential_.user + "\x01" + "auth=Bearer " + credential_.secret + "\x01\x01";
}

// RFC 7628: the GS2 header (no channel binding, the user as authorization identity, with "," and
// "=" escaped), then the key-value pairs, each ended by 0x01, and a final 0x01.
std::string SmtpAuth::OAuthBearerResponse() const {
    std::string user;
    for (char c : credential_.user) {
        if (c == ',') user += "=2C";
        else if (c == '=') user += "=3D";
        else user += c;
    }
    return "n,a=" + user + ",\x01" + "auth=Bearer " + credential_.secret + "\x01\x01";
}

}  // namespace tessaline::smtp
