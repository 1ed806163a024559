#pragma once
// SASL authentication for one conversation (SMTP AUTH, POP3 AUTH, and any protocol that frames
// an exchange the same way): which mechanism to use of those the server lists and the host
// allows, the lines of the exchange (the AUTH command, then one line for each challenge the
// server sends: SMTP's 334, POP3's "+ "), and the mask that keeps the credential out of
// everything the conversation shows.
//
// The mask knows the secret in every form it takes: as typed, as a command line carries it, in
// base64 (alone and inside a longer base64 text), and every response of the mechanisms that holds
// it, such as PLAIN's "\0user\0password" or OAUTHBEARER's "n,a=user,\1auth=Bearer token\1\1". It
// knows them from the start, so a server that quotes a response back, before or after the
// exchange, cannot carry it into a trace, an error or an outcome.
//
// The mechanisms themselves are classes of their own (sasl/mechanism.hpp); the session frames
// what they say into lines and keeps the one order of preference: SCRAM-SHA-256, SCRAM-SHA-1,
// PLAIN, LOGIN for passwords, OAUTHBEARER, XOAUTH2 for tokens.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_mask.hpp"
#include "sasl/mechanism.hpp"

namespace tessaline::sasl {

class Session {
public:
    using Mechanism = MechanismId;
    using Kind = sasl::Kind;
    using Credential = sasl::Credential;

    // A line of the exchange: what goes on the wire (without CR LF) and what the trace shows.
    struct Line {
        std::string wire;
        std::string shown;
    };

    Session() = default;
    explicit Session(Credential credential);

    // The mechanisms a host allows unless it asks for others: PLAIN and LOGIN for passwords,
    // OAUTHBEARER and XOAUTH2 for tokens.
    static std::vector<Mechanism> Defaults(Kind kind);
    // The mechanism to use of the words a server lists (EHLO's AUTH line, CAPA's SASL line:
    // "LOGIN PLAIN"), in capitals: the first in the order of preference that the server offers
    // and `allowed` holds. Nothing when there is none.
    static std::optional<Mechanism> Choose(std::string_view offered, const std::vector<Mechanism>& allowed);
    static std::optional<Mechanism> Choose(std::string_view offered, Kind kind = Kind::password) {
        return Choose(offered, Defaults(kind));
    }
    // "PLAIN", "LOGIN", "SCRAM-SHA-256", ...: the mechanism's name as servers list it and as
    // the AUTH command names it.
    static std::string_view Keyword(Mechanism mechanism);
    // "AUTH PLAIN", ...: the command, and the step an outcome names.
    static std::string Name(Mechanism mechanism) { return "AUTH " + std::string(Keyword(mechanism)); }
    // The mechanisms Choose looks for, for a message: "AUTH PLAIN nor AUTH LOGIN" style words.
    static std::string Wanted(const std::vector<Mechanism>& allowed);
    static std::string Wanted(Kind kind) { return Wanted(Defaults(kind)); }

    // Starts an exchange with `mechanism`: the AUTH command, with the initial response where
    // the mechanism has one and the whole line stays within longestCommand bytes (without its
    // CR LF); otherwise the response answers the server's first, empty challenge.
    Line Begin(Mechanism mechanism, std::size_t longestCommand = std::numeric_limits<std::size_t>::max());
    // The answer to a challenge of the exchange begun last (the text after "334 " or "+ "): the
    // mechanism's next line. A token mechanism challenged after it gave the token has been
    // refused: the challenge holds the server's reason (Reason()), and the answer is the one
    // the mechanism requires before the server's final refusal. Once a mechanism has nothing
    // more to give, or cannot go on (Failure()), "*" cancels.
    Line Answer(std::string_view challenge);
    Mechanism Current() const noexcept { return current_; }
    // Whether there is a secret to give: without one, authentication waits for a named user.
    bool HasSecret() const noexcept { return !credential_.secret.empty(); }
    Kind CredentialKind() const noexcept { return credential_.kind; }
    // Why the server refused the token, from its error challenge: the JSON's "status" (such as
    // invalid_token or insufficient_scope, or XOAUTH2's "401"), with its "scope" where it names
    // one; empty when no error challenge came.
    const std::string& Reason() const;
    // What went wrong on our side: a server message the mechanism could not take, or a server
    // whose signature does not prove it knows the password (SCRAM). Empty when nothing did.
    const std::string& Failure() const;
    // Whether the server's success can be believed now: false while a mechanism that checks the
    // server (SCRAM) has not seen its proof.
    bool Complete() const;

    // The text (the server's words) with every form of the secret masked.
    std::string Mask(std::string text) const { return mask_.Mask(std::move(text)); }
    // Masks another secret too: the password of a send that logs in with a token.
    void AlsoMask(std::string_view secret) { mask_.AddSecret(secret); }
    // The mask itself, for a conversation that masks more secrets along with these.
    const text::SecretMask& Secrets() const noexcept { return mask_; }

private:
    Line Say(const Response& response) const;

    Credential credential_;
    Mechanism current_ = Mechanism::plain;
    std::unique_ptr<sasl::Mechanism> mechanism_;  // the exchange begun last
    std::optional<Response> pendingInitial_;      // its initial response, when it did not fit the command
    text::SecretMask mask_;
};

}  // namespace tessaline::sasl
