/*
 * Runs the client's side of a SCRAM exchange. Start builds the first message, and Step decodes
 * each challenge and passes it by its count to ServerFirst, then ServerFinal. The nonce and bare
 * first message that Start keeps go into the text both sides sign, so Start has to come before
 * Step. ServerFirst leaves the signature it expects for ServerFinal to compare. A refused message
 * goes through Fail, whose stored text makes later Steps cancel.
 */
#include "sasl/scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>

#include "common/base64.hpp"
#include "sasl/bearer.hpp"

namespace tessaline::sasl {
namespace {

// A multiple of 3, so the base64 form is 32 characters with no "=" padding.
constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kLongestQuote = 100;
// The GS2 header without channel binding; the final message repeats it in base64.
const std::string kHeader = "n,,";

const EVP_MD* Algorithm(Scram::Hash hash) { return hash == Scram::Hash::sha256 ? EVP_sha256() : EVP_sha1(); }

// The static lives in a function so that it is constructed on first use, whether FreshNonce or
// FixNonceForTests comes first.
std::string& FixedNonce() {
    static std::string fixed;
    return fixed;
}

// 24 random bytes in base64: printable, and never a ",".
std::string FreshNonce() {
    if (!FixedNonce().empty()) return FixedNonce();
    unsigned char bytes[kNonceBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
    return text::Base64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The value of the attribute `name` ("r", "s", "i", "v", ...) of a SCRAM message; nothing when
// the message has none.
std::optional<std::string_view> Attribute(std::string_view message, char name) {
    // Walks the comma-separated fields and splits each at its first "=" only: in
    // "r=abc,s=QQ==,i=4096" the name 's' gives "QQ==", padding included. The result is a view into
    // the message, so it must not outlive it.
    while (!message.empty()) {
        const std::size_t comma = message.find(',');
        const std::string_view field = message.substr(0, comma);
        // A field such as "s=" yields an empty value, which callers must tell apart from a missing
        // attribute.
        if (field.size() >= 2 && field[0] == name && field[1] == '=') return field.substr(2);
        if (comma == std::string_view::npos) break;
        message.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

// The server's words, for a failure: printable ASCII only, short, and masked.
std::string Quoted(std::string_view words, const text::SecretMask& mask) {
    std::string kept;
    // The cut comes before the filter: 100 bytes are looked at, and fewer are kept when some are
    // not printable.
    for (char c : words.substr(0, kLongestQuote))
        if (c >= ' ' && c <= '~') kept += c;
    return mask.Mask(kept);
}

// The result has the length of `a`; bytes beyond the end of `b` would stay as they were. Here both
// are outputs of the same hash, so the lengths agree.
std::string Xor(std::string a, std::string_view b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

}  // namespace

Scram::Scram(Hash hash, Credential credential, std::string nonce)
    : hash_(hash), credential_(std::move(credential)), nonce_(std::move(nonce)) {}

void Scram::FixNonceForTests(std::string nonce) { FixedNonce() = std::move(nonce); }

MechanismId Scram::Id() const noexcept {
    return hash_ == Hash::sha256 ? MechanismId::scram_sha_256 : MechanismId::scram_sha_1;
}

std::optional<Response> Scram::Start() {
    if (nonce_.empty()) nonce_ = FreshNonce();
    // Kept without the header because the signed text needs exactly these bytes again. User "a,b"
    // with nonce "xyz" gives "n=a=2Cb,r=xyz", sent as "n,,n=a=2Cb,r=xyz".
    clientFirstBare_ = "n=" + SaslName(credential_.user) + ",r=" + nonce_;
    return Response{kHeader + clientFirstBare_};
}

Response Scram::Step(std::string_view challenge, const text::SecretMask& mask) {
    // Counts every challenge, failed ones too: 0 is the server's first message, 1 its final one,
    // and from 2 on the answer is a cancellation.
    const std::size_t step = answered_++;
    if (step > 1 || !failure_.empty()) return Response::Cancel();
    const std::optional<std::string> message = text::FromBase64(challenge);
    if (!message) return Fail("the server's SCRAM message is not base64");
    // The prefix guarantees that Attribute finds 'e' in the first field, so its result can be
    // dereferenced, even for a bare "e=".
    if (message->starts_with("e="))
        return Fail("the server ended SCRAM with the error " + Quoted(*Attribute(*message, 'e'), mask));
    return step == 0 ? ServerFirst(*message) : ServerFinal(*message);
}

// "r=<our nonce><the server's>,s=<salt in base64>,i=<iterations>": the proof goes out, and the
// signature the server must answer with is kept.
Response Scram::ServerFirst(std::string_view message) {
    if (message.starts_with("m=")) return Fail("the server asks for a SCRAM extension this client does not know");
    const auto nonce = Attribute(message, 'r');
    const auto salt64 = Attribute(message, 's');
    const auto iterationsText = Attribute(message, 'i');
    if (!nonce || !salt64 || !iterationsText)
        return Fail("the server's first SCRAM message lacks its nonce, salt or iteration count");
    // With our nonce "abc", "abcXYZ" passes; "abX" fails as not ours, and "abc" fails because the
    // server added nothing of its own.
    if (!nonce->starts_with(nonce_) || nonce->size() == nonce_.size() ||
        nonce->find_first_of(" \t") != std::string_view::npos)
        return Fail("the server's SCRAM nonce does not extend this client's");
    const std::optional<std::string> salt = text::FromBase64(*salt64);
    std::uint32_t iterations = 0;
    const char* const digits = iterationsText->data();
    const auto [end, error] = std::from_chars(digits, digits + iterationsText->size(), iterations);
    // The parse must reach the end of the text, so "4096x" is refused, as are a negative count,
    // one too large for 32 bits, and zero.
    if (!salt || salt->empty() || error != std::errc() || end != digits + iterationsText->size() || iterations == 0)
        return Fail("the server's SCRAM salt or iteration count cannot be taken");
    // Checked before the derivation starts; the limit also keeps the count within the int that
    // OpenSSL takes.
    if (iterations > kMostIterations)
        return Fail("the server asks for " + std::to_string(iterations) + " SCRAM iterations, more than the " +
                    std::to_string(kMostIterations) + " this client runs");

    const EVP_MD* algorithm = Algorithm(hash_);
    // One digest long: 32 bytes for SHA-256, 20 for SHA-1.
    std::string salted(static_cast<std::size_t>(EVP_MD_size(algorithm)), '\0');
    if (PKCS5_PBKDF2_HMAC(credential_.secret.data(), static_cast<int>(credential_.secret.size()),
                          reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                          static_cast<int>(iterations), algorithm, static_cast<int>(salted.size()),
                          reinterpret_cast<unsigned char*>(salted.data())) != 1)
        return Fail("the SCRAM key derivation failed");
    std::string clientKey = Hmac(salted, "Client Key");
    const std::string finalWithoutProof = "c=" + text::Base64(kHeader) + ",r=" + std::string(*nonce);
    // Both sides compute over this text, so each part must be byte for byte what was exchanged:
    // the server's message goes in as received, not rebuilt from its fields. The final part starts
    // with "c=biws", the base64 of "n,,".
    const std::string authMessage = clientFirstBare_ + "," + std::string(message) + "," + finalWithoutProof;
    // A server that stores only the digest of the client key can compute the same HMAC, undo the
    // XOR and hash the result to check it.
    const std::string proof = Xor(clientKey, Hmac(Digest(clientKey), authMessage));
    expectedSignature_ = Hmac(Hmac(salted, "Server Key"), authMessage);
    // Both keys are derived from `salted`, so wiping must wait until here. OPENSSL_cleanse is used
    // because a plain memset on a string about to die may be optimised away.
    OPENSSL_cleanse(salted.data(), salted.size());
    OPENSSL_cleanse(clientKey.data(), clientKey.size());
    // The proof lets a password be guessed at: a server that quotes it back shows it nowhere.
    return {finalWithoutProof + ",p=" + text::Base64(proof), true, false, true};
}

// "v=<the server's signature>": checked before the server's success is believed.
Response Scram::ServerFinal(std::string_view message) {
    const auto signature64 = Attribute(message, 'v');
    const std::optional<std::string> signature = signature64 ? text::FromBase64(*signature64) : std::nullopt;
    if (!signature) return Fail("the server's final SCRAM message holds no signature");
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides.
    // Its running time does not tell where the first difference lies. The expected signature is
    // filled by now, since a failed ServerFirst keeps Step from coming here.
    if (signature->size() != expectedSignature_.size() ||
        CRYPTO_memcmp(signature->data(), expectedSignature_.data(), signature->size()) != 0)
        return Fail("the server's SCRAM signature is wrong: it did not prove that it knows the password");
    // From here Complete() returns true; the empty response below still answers the server's
    // challenge.
    verified_ = true;
    return {""};
}

// `why` must not be empty: Step recognises a failed exchange by the stored text.
Response Scram::Fail(std::string why) {
    failure_ = std::move(why);
    return Response::Cancel();
}

// Returns raw bytes, not hex or base64, with their length, so NUL bytes survive when the result
// serves as the next key.
std::string Scram::Hmac(std::string_view key, std::string_view data) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(Algorithm(hash_), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string Scram::Digest(std::string_view data) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, Algorithm(hash_), nullptr);
    return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace tessaline::sasl
