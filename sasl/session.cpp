/*
 * Picks a SASL mechanism, drives it through an exchange and turns its raw responses into lines,
 * each with a form to send and a form to show. One preference table serves the choice, the names
 * and the masking. Begin replaces the mechanism object, Answer feeds it the challenges, and both
 * frame through Say. The mask is filled on construction, before any line exists, and can grow
 * during the exchange.
 */
#include "sasl/session.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include "common/base64.hpp"
#include "sasl/bearer.hpp"
#include "sasl/login.hpp"
#include "sasl/plain.hpp"
#include "sasl/scram.hpp"

namespace tessaline::sasl {
namespace {

// The keyword is compared whole and in its exact case; the kind decides for which credentials the
// constructor collects a mechanism's responses.
struct Known {
    MechanismId id;
    std::string_view keyword;
    Kind kind;
};

// Every mechanism, in the order of preference: SCRAM proves the password without sending it,
// SHA-256 before SHA-1; PLAIN says it all in one line; OAUTHBEARER is the standard form of what
// XOAUTH2 does, and says why a token was refused.
constexpr std::array kKnown = {
    Known{MechanismId::scram_sha_256, "SCRAM-SHA-256", Kind::password},
    Known{MechanismId::scram_sha_1, "SCRAM-SHA-1", Kind::password},
    Known{MechanismId::plain, "PLAIN", Kind::password},
    Known{MechanismId::login, "LOGIN", Kind::password},
    Known{MechanismId::oauthbearer, "OAUTHBEARER", Kind::token},
    Known{MechanismId::xoauth2, "XOAUTH2", Kind::token},
};

// Dereferences without a check for the end, so every MechanismId needs its row in the table.
const Known& Find(MechanismId id) {
    return *std::find_if(kKnown.begin(), kKnown.end(), [id](const Known& known) { return known.id == id; });
}

// Compares whole words, so "SCRAM-SHA-256-PLUS" in a server's list does not count as
// "SCRAM-SHA-256".
bool HasWord(std::string_view words, std::string_view word) {
    std::istringstream in{std::string(words)};
    for (std::string w; in >> w;)
        if (w == word) return true;
    return false;
}

bool Holds(const std::vector<MechanismId>& allowed, MechanismId id) {
    return std::find(allowed.begin(), allowed.end(), id) != allowed.end();
}

// A line that holds the credential: traced as this.
const std::string kShownSecret(text::SecretMask::kMasked);
const std::string kCancel = "*";
// Gives Reason and Failure something to refer to when no exchange has begun; a temporary would be
// gone once they return.
const std::string kNothing;

}  // namespace

std::unique_ptr<Mechanism> Make(MechanismId id, const Credential& credential) {
    switch (id) {
        case MechanismId::scram_sha_256: return std::make_unique<Scram>(Scram::Hash::sha256, credential);
        case MechanismId::scram_sha_1: return std::make_unique<Scram>(Scram::Hash::sha1, credential);
        case MechanismId::plain: return std::make_unique<Plain>(credential);
        case MechanismId::login: return std::make_unique<Login>(credential);
        case MechanismId::oauthbearer: return std::make_unique<OAuthBearer>(credential);
        case MechanismId::xoauth2: return std::make_unique<XOAuth2>(credential);
    }
    // Reached only with a value that is none of the enumerators.
    return std::make_unique<Plain>(credential);
}

Session::Session(Credential credential) : credential_(std::move(credential)) {
    mask_.AddSecret(credential_.secret);
    if (credential_.secret.empty()) return;  // then no response holds a secret
    // The exchange may later use any mechanism of this kind, so each is built briefly just to ask
    // for its responses. For a password only PLAIN reports one; LOGIN and SCRAM inherit the empty
    // list.
    for (const Known& known : kKnown) {
        if (known.kind != credential_.kind) continue;
        for (const std::string& response : Make(known.id, credential_)->SecretResponses()) mask_.AddSent(response);
    }
}

// SCRAM is not among these, so a host gets it only by naming it in `allowed`.
std::vector<MechanismId> Session::Defaults(Kind kind) {
    if (kind == Kind::password) return {MechanismId::plain, MechanismId::login};
    return {MechanismId::oauthbearer, MechanismId::xoauth2};
}

std::optional<MechanismId> Session::Choose(std::string_view offered, const std::vector<MechanismId>& allowed) {
    // The table drives the loop, so neither the server's order nor that of `allowed` matters:
    // "LOGIN PLAIN" with both allowed gives PLAIN.
    for (const Known& known : kKnown)
        if (Holds(allowed, known.id) && HasWord(offered, known.keyword)) return known.id;
    return std::nullopt;
}

std::string_view Session::Keyword(MechanismId mechanism) { return Find(mechanism).keyword; }

std::string Session::Wanted(const std::vector<MechanismId>& allowed) {
    std::string wanted;
    for (const Known& known : kKnown) {
        if (!Holds(allowed, known.id)) continue;
        if (!wanted.empty()) wanted += " nor ";
        wanted += "AUTH " + std::string(known.keyword);
    }
    return wanted;
}

Session::Line Session::Begin(MechanismId mechanism, std::size_t longestCommand) {
    current_ = mechanism;
    mechanism_ = Make(mechanism, credential_);
    // A response left over from an earlier exchange would otherwise be sent as the first answer of
    // this one.
    pendingInitial_.reset();
    const std::string command = Name(mechanism);
    std::optional<Response> initial = mechanism_->Start();
    if (!initial) return {command, command};
    const Line said = Say(*initial);
    std::string line = command + " " + said.wire;
    // The limit applies to the base64 form. User "u" with password "pw" makes 5 raw bytes, 8 in
    // base64, and 19 with "AUTH PLAIN "; a limit of 18 sends the command alone.
    if (line.size() > longestCommand) {
        pendingInitial_ = std::move(initial);  // the response follows the first challenge
        return {command, command};
    }
    return {std::move(line), command + " " + said.shown};
}

Session::Line Session::Answer(std::string_view challenge) {
    if (!mechanism_) return {kCancel, kCancel};
    if (pendingInitial_) {
        // The AUTH command went without its response: the first challenge asks for it.
        const Response initial = std::move(*pendingInitial_);
        // Moving the value out leaves the optional engaged, so without this reset the next
        // challenge would get the initial response again. The challenge answered here never
        // reaches Step, so SCRAM does not count it.
        pendingInitial_.reset();
        return Say(initial);
    }
    const Response response = mechanism_->Step(challenge, mask_);
    // Done before the line is returned, so the mask knows the response by the time the server can
    // repeat it. SCRAM's proof needs this, as it does not exist when the constructor fills the
    // mask.
    if (response.maskEchoes) mask_.AddSent(response.data);
    return Say(response);
}

Session::Line Session::Say(const Response& response) const {
    // Comes first because "*" goes out as it is, not in base64.
    if (response.cancel) return {kCancel, kCancel};
    std::string wire = text::Base64(response.data);
    if (response.holdsSecret) return {std::move(wire), kShownSecret};
    return {wire, wire};
}

const std::string& Session::Reason() const { return mechanism_ ? mechanism_->Reason() : kNothing; }

const std::string& Session::Failure() const { return mechanism_ ? mechanism_->Failure() : kNothing; }

// With no exchange begun there is no server proof to wait for, hence true.
bool Session::Complete() const { return !mechanism_ || mechanism_->Complete(); }

}  // namespace tessaline::sasl
