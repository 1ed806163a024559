#pragma once
// SCRAM-SHA-256 and SCRAM-SHA-1: the password is never sent. The client sends its user name and a
// fresh nonce; the server answers with its salt, its iteration count and the nonce extended by
// its own; the client proves it knows the password (a proof bound to both nonces), and the server
// proves in turn that it knows it too, with a signature the client checks. A server whose
// signature does not match, or that announces success before it gave one, has not proven itself:
// the log-in fails, and says so.
//
// No channel binding: the header is "n,,". The password goes into the key derivation as its UTF-8
// bytes, without SASLprep's normalisation: for a password of printable ASCII that is what SASLprep
// gives, and a password with other characters logs in only where the server kept it the same way.
// The hashing and key derivation are OpenSSL's.

#include <cstdint>

#include "sasl/mechanism.hpp"

namespace tessaline::sasl {

class Scram final : public Mechanism {
public:
    enum class Hash { sha1, sha256 };

    // nonce: the client's nonce (printable ASCII without ","); empty: a fresh random one.
    Scram(Hash hash, Credential credential, std::string nonce = "");

    MechanismId Id() const noexcept override;
    std::optional<Response> Start() override;
    Response Step(std::string_view challenge, const text::SecretMask& mask) override;
    const std::string& Failure() const noexcept override { return failure_; }
    bool Complete() const noexcept override { return verified_; }

    // The most iterations a server may ask for: the key derivation runs them all before the
    // proof goes out, and a hostile server could otherwise hold the client for hours.
    static constexpr std::uint32_t kMostIterations = 1'000'000;

    // The nonce every exchange that was given none uses from now on, for tests that script a
    // whole conversation; empty: fresh random nonces again.
    static void FixNonceForTests(std::string nonce);

private:
    Response ServerFirst(std::string_view message);
    Response ServerFinal(std::string_view message);
    Response Fail(std::string why);
    std::string Hmac(std::string_view key, std::string_view data) const;
    std::string Digest(std::string_view data) const;

    Hash hash_;
    Credential credential_;
    std::string nonce_;
    std::string clientFirstBare_;
    std::string expectedSignature_;  // the server's signature, once the proof is out
    std::size_t answered_ = 0;       // the challenges answered so far
    bool verified_ = false;          // the server's signature matched
    std::string failure_;
};

}  // namespace tessaline::sasl
