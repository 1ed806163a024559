#pragma once
// SASL authentication for one conversation (SMTP AUTH, RFC 4954; POP3 AUTH, RFC 5034): which
// mechanism to use of those the server lists, the lines of the exchange (the AUTH command, then
// one line for each challenge the server sends: SMTP's 334, POP3's "+ "), and the mask that keeps
// the credential out of everything the conversation shows.
//
// The mask knows the secret in every form it takes: as typed, as a command line carries it, in
// base64 (alone and inside a longer base64 text), and every response of the mechanisms that holds
// it, such as PLAIN's "\0user\0password" or OAUTHBEARER's "n,a=user,\1auth=Bearer token\1\1". It
// knows them from the start, so a server that quotes a response back, before or after the
// exchange, cannot carry it into a trace, an error or an outcome.
//
// A mechanism is one case of Mechanism: its place in Choose's order, its first line in Begin,
// its answers in Answer, and the responses that hold the secret in SecretResponses. A token
// mechanism (XOAUTH2, OAUTHBEARER) takes an OAuth 2.0 access token as the credential's secret.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_mask.hpp"

namespace tessaline::smtp {

class SmtpAuth {
public:
    enum class Mechanism { plain, login, xoauth2, oauthbearer };

    // What the secret is: a password (PLAIN, LOGIN) or an OAuth 2.0 access token (OAUTHBEARER,
    // XOAUTH2). The mechanisms of one kind never give the secret of the other.
    enum class Kind { password, token };

    struct Credential {
        std::string user;
        std::string secret;  // the password, or the token
        Kind kind = Kind::password;
    };

    // A line of the exchange: what goes on the wire (without CR LF) and what the trace shows.
    struct Line {
        std::string wire;
        std::string shown;
    };

    SmtpAuth() = default;
    explicit SmtpAuth(Credential credential);

    // The mechanism to use of the words a server lists (EHLO's AUTH line, CAPA's SASL line:
    // "LOGIN PLAIN"), in capitals. Passwords: PLAIN where it is offered, LOGIN otherwise.
    // Tokens: OAUTHBEARER where it is offered, XOAUTH2 otherwise. Nothing when none is.
    static std::optional<Mechanism> Choose(std::string_view offered, Kind kind = Kind::password);
    // "PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER": the mechanism's name as servers list it and
    // as the AUTH command names it.
    static std::string_view Keyword(Mechanism mechanism);
    // "AUTH PLAIN", ...: the command, and the step an outcome names.
    static std::string Name(Mechanism mechanism) { return "AUTH " + std::string(Keyword(mechanism)); }
    // The mechanisms Choose looks for, for a message: "AUTH PLAIN nor AUTH LOGIN" style words.
    static std::string Wanted(Kind kind);

    // Starts an exchange with `mechanism`: the AUTH command, with the initial response where
    // the mechanism has one and the whole line stays within longestCommand bytes (without its
    // CR LF); otherwise the response answers the server's first, empty challenge.
    Line Begin(Mechanism mechanism, std::size_t longestCommand = std::numeric_limits<std::size_t>::max());
    // The answer to a challenge of the exchange begun last (the text after "334 " or "+ "): the
    // mechanism's next line. A token mechanism challenged after it gave the token has been
    // refused: the challenge holds the server's reason (Reason()), and the answer is the one
    // the mechanism requires before the server's final refusal (OAUTHBEARER: the byte 0x01,
    // XOAUTH2: an empty line). Once a mechanism has nothing more to give, "*" cancels.
    Line Answer(std::string_view challenge);
    Mechanism Current() const noexcept { return mechanism_; }
    // Whether there is a secret to give: without one, authentication waits for a named user.
    bool HasSecret() const noexcept { return !credential_.secret.empty(); }
    Kind CredentialKind() const noexcept { return credential_.kind; }
    // Why the server refused the token, from its error challenge: the JSON's "status" (such as
    // invalid_token or insufficient_scope, or XOAUTH2's "401"), with its "scope" where it names
    // one; empty when no error challenge came.
    const std::string& Reason() const noexcept { return reason_; }

    // The text (the server's words) with every form of the secret masked.
    std::string Mask(std::string text) const { return mask_.Mask(std::move(text)); }
    // Masks another secret too: the password of a send that logs in with a token.
    void AlsoMask(std::string_view secret) { mask_.AddSecret(secret); }
    // The mask itself, for a conversation that masks more secrets along with these.
    const text::SecretMask& Secrets() const noexcept { return mask_; }

private:
    // Every response of every mechanism of the credential's kind that holds the secret, as it
    // goes out before base64.
    std::vector<std::string> SecretResponses() const;
    std::string PlainResponse() const;
    std::string XOAuth2Response() const;
    std::string OAuthBearerResponse() const;
    std::optional<std::string> InitialResponse() const;
    Line ErrorChallenge(std::string_view challenge);

    Credential credential_;
    Mechanism mechanism_ = Mechanism::plain;
    std::size_t answered_ = 0;   // the challenges of the current exchange answered so far
    bool responseGiven_ = false; // the mechanism's response (with the secret) is out
    std::string reason_;
    text::SecretMask mask_;
};

}  // namespace tessaline::smtp
