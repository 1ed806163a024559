#pragma once
// SMTP authentication (RFC 4954) for one send: which mechanism to use of those the server lists
// after EHLO, the lines of the exchange (the AUTH command, then one line for each 334 the server
// sends), and the mask that keeps the credential out of everything the send shows.
//
// The mask knows the secret in every form it takes: as typed, as a command line carries it, in
// base64 (alone and inside a longer base64 text), and every response of the mechanisms that holds
// it, such as PLAIN's "\0user\0password". It knows them from the start of the send, so a server
// that quotes a response back, before or after the exchange, cannot carry it into a trace, an
// error or an outcome.
//
// A mechanism is one case of Mechanism: its place in Choose's order, its first line in Begin,
// its answers in Answer, and the responses that hold the secret in SecretResponses. A token
// mechanism (XOAUTH2, OAUTHBEARER) takes the token as the credential's secret.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_mask.hpp"

namespace tessaline::smtp {

class SmtpAuth {
public:
    enum class Mechanism { plain, login };

    struct Credential {
        std::string user;
        std::string secret;  // the password
    };

    // A line of the exchange: what goes on the wire (without CR LF) and what the trace shows.
    struct Line {
        std::string wire;
        std::string shown;
    };

    SmtpAuth() = default;
    explicit SmtpAuth(Credential credential);

    // The mechanism to use of the words an EHLO reply lists after AUTH ("LOGIN PLAIN"), in
    // capitals: PLAIN where it is offered, LOGIN otherwise; nothing when neither is.
    static std::optional<Mechanism> Choose(std::string_view offered);
    // "PLAIN", "LOGIN": the mechanism's name in the EHLO reply and in the AUTH command.
    static std::string_view Keyword(Mechanism mechanism);
    // "AUTH PLAIN", "AUTH LOGIN": the command, and the step an outcome names.
    static std::string Name(Mechanism mechanism) { return "AUTH " + std::string(Keyword(mechanism)); }

    // Starts an exchange with `mechanism`: the AUTH command, with PLAIN's initial response.
    Line Begin(Mechanism mechanism);
    // The answer to a 334 of the exchange begun last: the mechanism's next line, or "*", which
    // cancels the exchange, once it has nothing more to give. PLAIN and LOGIN do not read the
    // challenge.
    Line Answer(std::string_view challenge);
    Mechanism Current() const noexcept { return mechanism_; }
    // Whether there is a secret to give: without one, authentication waits for a named user.
    bool HasSecret() const noexcept { return !credential_.secret.empty(); }

    // The text with every form of the secret masked.
    std::string Mask(std::string text) const { return mask_.Mask(std::move(text)); }

private:
    // Every response of every mechanism that holds the secret, as it goes out before base64.
    std::vector<std::string> SecretResponses() const;
    std::string PlainResponse() const;

    Credential credential_;
    Mechanism mechanism_ = Mechanism::plain;
    std::size_t answered_ = 0;  // the 334s of the current exchange answered so far
    text::SecretMask mask_;
};

}  // namespace tessaline::smtp
