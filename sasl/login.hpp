#pragma once
// LOGIN: no initial response; the server asks for the user, then the password ("Username:",
// "Password:"), and each answer is shown masked. The password line is the secret alone, which
// the mask knows in base64 already.

#include "sasl/mechanism.hpp"

namespace tessaline::sasl {

class Login final : public Mechanism {
public:
    explicit Login(Credential credential) : credential_(std::move(credential)) {}
    MechanismId Id() const noexcept override { return MechanismId::login; }
    std::optional<Response> Start() override { return std::nullopt; }
    Response Step(std::string_view, const text::SecretMask&) override {
        const std::size_t step = answered_++;
        if (step == 0) return {credential_.user, true};
        if (step == 1) return {credential_.secret, true};
        return Response::Cancel();
    }

private:
    Credential credential_;
    std::size_t answered_ = 0;  // the challenges answered so far
};

}  // namespace tessaline::sasl
