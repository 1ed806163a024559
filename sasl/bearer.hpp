#pragma once
// The token mechanisms: OAUTHBEARER and XOAUTH2 give the token in their initial response; a
// challenge after it is the server's refusal, whose JSON says why, and each mechanism answers it
// once as it requires before the server's final refusal (OAUTHBEARER: the byte 0x01; XOAUTH2:
// an empty line). Anything further is cancelled.

#include "sasl/mechanism.hpp"

namespace tessaline::sasl {

class Bearer : public Mechanism {
public:
    std::optional<Response> Start() override { return Response{ResponseText(), true}; }
    Response Step(std::string_view challenge, const text::SecretMask& mask) override;
    const std::string& Reason() const noexcept override { return reason_; }
    std::vector<std::string> SecretResponses() const override { return {ResponseText()}; }

protected:
    explicit Bearer(Credential credential) : credential_(std::move(credential)) {}
    virtual std::string ResponseText() const = 0;
    // The answer to the error challenge that asks the server to end with its refusal.
    virtual std::string Acknowledgement() const = 0;
    Credential credential_;

private:
    std::string reason_;
};

// The form Google and Microsoft defined: the user and the bearer token, each field ended by 0x01,
// and the whole ended by another.
class XOAuth2 final : public Bearer {
public:
    explicit XOAuth2(Credential credential) : Bearer(std::move(credential)) {}
    MechanismId Id() const noexcept override { return MechanismId::xoauth2; }

private:
    std::string ResponseText() const override;
    std::string Acknowledgement() const override { return ""; }
};

// The GS2 header (no channel binding, the user as authorization identity), then the key-value
// pairs, each ended by 0x01, and a final 0x01.
class OAuthBearer final : public Bearer {
public:
    explicit OAuthBearer(Credential credential) : Bearer(std::move(credential)) {}
    MechanismId Id() const noexcept override { return MechanismId::oauthbearer; }

private:
    std::string ResponseText() const override;
    std::string Acknowledgement() const override { return "\x01"; }
};

// A user name as a GS2 header or a SCRAM message carries it: "," and "=" escaped.
std::string SaslName(std::string_view user);

}  // namespace tessaline::sasl
