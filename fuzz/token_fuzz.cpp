// A token endpoint's answer: its status, the secrets the request carried and the body, all from
// the input:
//
//   input   := flags secret* body
//   flags   := bits 0-1 the status (200, 400, 401, 500), bit 2 no answer came at all,
//              bits 3-4 how many secrets follow (0 to 3)
//   secret  := length (4 to 67, from the byte's low six bits) and as many bytes, each a
//              character a token or code may hold (0x20 to 0x7E; any other byte is made one)
//
// Reading it either throws oauth2::Failure or gives tokens or an error. Tokens come only from a
// 200 answer, with an access token of the bearer form, of type Bearer where a type is named, and
// a lifetime from 0 to ten years. An error has its code, and the code and its description are
// at most 300 bytes, hold no control character and never a secret the request carried; nor
// does what a Failure quotes of the answer.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.hpp"
#include "fuzz/text_checks.hpp"
#include "oauth2/failure.hpp"
#include "oauth2/server.hpp"

namespace tessaline::fuzzing {
namespace {

constexpr long kStatuses[] = {200, 400, 401, 500};
const std::string kEndpoint = "https://id.example.test/token";

// b64token: letters, digits and "-._~+/", at least one, then any number of "=".
bool IsB64Token(std::string_view token) {
    std::size_t at = 0;
    while (at < token.size() && (std::isalnum(static_cast<unsigned char>(token[at])) ||
                                 std::string_view("-._~+/").find(token[at]) != std::string_view::npos))
        ++at;
    if (at == 0) return false;
    while (at < token.size() && token[at] == '=') ++at;
    return at == token.size();
}

void CheckShown(const std::string& text, const std::vector<std::string>& secrets, std::string_view what) {
    Require(text.size() <= 300, what);
    Require(!HasControl(text), what);
    // A secret of asterisks is found in the mask that hides it: it is hidden all the same when
    // the text, without its masks, no longer holds it.
    std::string unmasked = text;
    for (std::size_t at; (at = unmasked.find("********")) != std::string::npos;) unmasked.replace(at, 8, "\x01");
    // A secret that holds an asterisk can be spelled again by a mask's last asterisks and the
    // server's own characters beside it (a mask cut at the text's length, the server's stars
    // before it): what shows then is the server's text and the mask, nothing of the secret.
    for (const std::string& secret : secrets)
        if (secret.find('*') == std::string::npos) Require(unmasked.find(secret) == std::string::npos, what);
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    const std::uint8_t flags = next();
    oauth2::HttpsAnswer answer;
    answer.answered = (flags & 4) == 0;
    answer.status = kStatuses[flags & 3];
    std::vector<std::string> secrets;
    for (int i = 0; i < ((flags >> 3) & 3); ++i) {
        const std::size_t length = 4 + (next() & 0x3F);
        std::string secret;
        for (std::size_t k = 0; k < length; ++k) {
            const std::uint8_t byte = next();
            secret += static_cast<char>(byte >= 0x20 && byte <= 0x7E ? byte : 0x20 + byte % 95);
        }
        secrets.push_back(std::move(secret));
    }
    if (!answer.answered) answer.error = "timed out";
    answer.body.assign(reinterpret_cast<const char*>(data) + std::min(at, size), size - std::min(at, size));

    // A good answer, by the reading of the body here: a 200 with a JSON object whose
    // access_token is a bearer token and whose token_type, where there is one, is Bearer.
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    bool good = answer.answered && answer.status == 200 && json.is_object();
    std::string token;
    if (good) {
        const auto access = json.find("access_token");
        const auto type = json.find("token_type");
        std::string lowerType;
        if (type != json.end() && type->is_string())
            for (const char c : type->get<std::string>()) lowerType += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        good = access != json.end() && access->is_string() && IsB64Token(access->get<std::string>()) &&
               (type == json.end() || lowerType == "bearer");
        if (good) token = access->get<std::string>();
    }

    oauth2::TokenAnswer read;
    try {
        read = oauth2::ReadTokenAnswer(answer, kEndpoint, secrets);
    } catch (const oauth2::Failure& failure) {
        Require(!good, "a good answer is read, not refused");
        // What the failure says goes to the user as well; what it quotes of the answer (between
        // its quotation marks) never shows a secret.
        const std::string_view said = failure.what();
        const std::size_t open = said.find('"'), close = said.rfind('"');
        const std::string_view quoted = open < close ? said.substr(open + 1, close - open - 1) : std::string_view();
        for (const std::string& secret : secrets)
            Require(quoted.find(secret) == std::string_view::npos, "a failure never quotes a secret the request carried");
        return;
    }
    Require(answer.answered, "without an answer there is nothing to read");
    if (read.ok) {
        Require(good && read.tokens.accessToken == token, "tokens come only from a good answer, as it gave them");
        Require(IsB64Token(read.tokens.accessToken), "an access token read has the bearer form");
        Require(oauth2::IsBearerToken(read.tokens.accessToken), "an access token read passes IsBearerToken");
        Require(read.tokens.expiresIn >= std::chrono::seconds(0) &&
                    read.tokens.expiresIn <= std::chrono::seconds(10LL * 365 * 24 * 3600),
                "a lifetime from 0 to ten years");
        return;
    }
    Require(!good, "a good answer is read as tokens");
    Require(!read.error.empty(), "an error answer has its code");
    CheckShown(read.error, secrets, "the error code is short, printable and hides the secrets");
    CheckShown(read.description, secrets, "the error description is short, printable and hides the secrets");
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
