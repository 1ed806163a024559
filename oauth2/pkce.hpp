#pragma once
// Proof Key for Code Exchange (RFC 7636, S256) and the random values of an authorization request.

#include <string>
#include <string_view>

namespace tessaline::oauth2 {

// base64url without padding (RFC 4648 section 5).
std::string Base64Url(std::string_view bytes);

// `bytes` random bytes from OpenSSL's generator, base64url: 32 bytes give 43 characters, the
// shortest code verifier allowed and 256 bits of chance. Throws Failure where the generator fails.
std::string RandomText(std::size_t bytes = 32);

// The S256 challenge of a verifier: base64url(SHA-256(verifier)).
std::string CodeChallenge(std::string_view verifier);

}  // namespace tessaline::oauth2
