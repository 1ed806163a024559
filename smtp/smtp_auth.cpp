#include "smtp/smtp_auth.hpp"

#include <sstream>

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

}  // namespace

SmtpAuth::SmtpAuth(Credential credential) : credential_(std::move(credential)) {
    mask_.AddSecret(credential_.secret);
    if (credential_.secret.empty()) return;  // then no response holds a secret
    for (const std::string& response : SecretResponses()) mask_.AddSent(response);
}

std::optional<SmtpAuth::Mechanism> SmtpAuth::Choose(std::string_view offered) {
    // In order of preference: PLAIN says it all in one line.
    for (Mechanism mechanism : {Mechanism::plain, Mechanism::login})
        if (HasWord(offered, Keyword(mechanism))) return mechanism;
    return std::nullopt;
}

std::string_view SmtpAuth::Keyword(Mechanism mechanism) {
    switch (mechanism) {
        case Mechanism::plain: return "PLAIN";
        case Mechanism::login: return "LOGIN";
    }
    return "";
}

SmtpAuth::Line SmtpAuth::Begin(Mechanism mechanism) {
    mechanism_ = mechanism;
    answered_ = 0;
    const std::string command = Name(mechanism);
    switch (mechanism) {
        case Mechanism::plain: return {command + " " + text::Base64(PlainResponse()), command + " " + kShownSecret};
        case Mechanism::login: return {command, command};
    }
    return {command, command};
}

SmtpAuth::Line SmtpAuth::Answer(std::string_view /*challenge*/) {
    const std::size_t step = answered_++;
    // LOGIN asks for the user, then the password ("Username:", "Password:"), each in base64.
    if (mechanism_ == Mechanism::login && step == 0) return {text::Base64(credential_.user), kShownSecret};
    if (mechanism_ == Mechanism::login && step == 1) return {text::Base64(credential_.secret), kShownSecret};
    return {kCancel, kCancel};
}

std::vector<std::string> SmtpAuth::SecretResponses() const {
    // LOGIN's password line is the secret alone, which the mask knows in base64 already.
    return {PlainResponse()};
}

// RFC 4616: no authorization identity, the user, the password, each after a NUL.
std::string SmtpAuth::PlainResponse() const {
    return std::string(1, '\0') + credential_.user + '\0' + credential_.secret;
}

}  // namespace tessaline::smtp
