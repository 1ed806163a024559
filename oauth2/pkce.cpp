/*
 * Turns raw bytes into text that can stand in a URL unescaped, and builds the PKCE values on top
 * of that. RandomText draws bytes from OpenSSL's generator and CodeChallenge hashes a verifier;
 * both hand their bytes to Base64Url for the final text. Where OpenSSL reports an error they throw
 * Failure and return nothing.
 */
#include "oauth2/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "oauth2/failure.hpp"

namespace tessaline::oauth2 {

std::string Base64Url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // overwrite the higher bits of its group.
    auto at = [&bytes](std::size_t n) { return static_cast<unsigned char>(bytes[n]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
    }
    const std::size_t left = bytes.size() - i;
    // One byte left over fills two characters, the missing low bits being zero: 0xFF gives "_w".
    if (left == 1) {
        const unsigned group = at(i) << 16;
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
    } else if (left == 2) {
        const unsigned group = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
    }
    return out;
}

std::string RandomText(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw Failure(Failure::Kind::failed, "no random numbers could be had from OpenSSL");
    return Base64Url(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

std::string CodeChallenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The hash runs over the verifier's characters, not the random bytes behind them.
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw Failure(Failure::Kind::failed, "SHA-256 failed in OpenSSL");
    return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace tessaline::oauth2
