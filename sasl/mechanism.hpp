#pragma once
// One SASL mechanism's side of an exchange, whatever protocol carries it (SMTP AUTH, POP3 AUTH,
// or another that sends base64 challenges and responses): its initial response, its answer to
// each challenge, and what it concluded. A mechanism knows nothing of command lines, base64 or
// the trace: the session (sasl/session.hpp) frames what it says.
//
// A new mechanism is one class here behind this interface, one MechanismId, and one row in the
// session's table (its name, its kind of secret, its place in the preference order).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_mask.hpp"

namespace tessaline::sasl {

// Every mechanism the session knows.
enum class MechanismId { scram_sha_256, scram_sha_1, plain, login, oauthbearer, xoauth2 };

// What the secret is: a password (SCRAM, PLAIN, LOGIN) or an OAuth 2.0 access token
// (OAUTHBEARER, XOAUTH2). The mechanisms of one kind never give the secret of the other.
enum class Kind { password, token };

struct Credential {
    std::string user;
    std::string secret;  // the password, or the token
    Kind kind = Kind::password;
};

// One response: its bytes before base64, or the cancellation ("*") that ends the exchange.
struct Response {
    std::string data;
    bool holdsSecret = false;  // shown masked: it holds the credential, or something a password
                               // could be guessed against
    bool cancel = false;
    bool maskEchoes = false;  // masked from then on wherever the server repeats it, alone or in base64

    static Response Cancel() { return {"", false, true}; }
};

class Mechanism {
public:
    virtual ~Mechanism() = default;

    virtual MechanismId Id() const noexcept = 0;
    // The initial response, where the mechanism has one. Asked for once per exchange.
    virtual std::optional<Response> Start() = 0;
    // The answer to a challenge (the server's base64 text, as it came). The mask is the
    // session's, for any of the server's words a mechanism keeps.
    virtual Response Step(std::string_view challenge, const text::SecretMask& mask) = 0;

    // Why the server refused, in its own error challenge (tokens: its status and scope); empty
    // when it sent none.
    virtual const std::string& Reason() const noexcept { return none_; }
    // What went wrong on our side of the exchange: a server message that could not be taken,
    // or a server that did not prove it knows the password. Empty when nothing did.
    virtual const std::string& Failure() const noexcept { return none_; }
    // Whether a success the server announces now can be believed: a mechanism that verifies the
    // server has done so.
    virtual bool Complete() const noexcept { return true; }

    // The responses of this mechanism that hold the secret, as they go out before base64, so
    // that the mask knows them before any is sent.
    virtual std::vector<std::string> SecretResponses() const { return {}; }

private:
    static inline const std::string none_;
};

// The mechanism `id` for `credential`.
std::unique_ptr<Mechanism> Make(MechanismId id, const Credential& credential);

}  // namespace tessaline::sasl
