#pragma once
// PLAIN: no authorization identity, the user, the password, each after a NUL, in one response.

#include "sasl/mechanism.hpp"

namespace tessaline::sasl {

class Plain final : public Mechanism {
public:
    explicit Plain(Credential credential) : credential_(std::move(credential)) {}
    MechanismId Id() const noexcept override { return MechanismId::plain; }
    std::optional<Response> Start() override { return Response{ResponseText(), true}; }
    // A challenge after the response: nothing more to give.
    Response Step(std::string_view, const text::SecretMask&) override { return Response::Cancel(); }
    std::vector<std::string> SecretResponses() const override { return {ResponseText()}; }

private:
    std::string ResponseText() const { return std::string(1, '\0') + credential_.user + '\0' + credential_.secret; }
    Credential credential_;
};

}  // namespace tessaline::sasl
