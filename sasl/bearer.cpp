#include "sasl/bearer.hpp"

#include <nlohmann/json.hpp>

#include "common/base64.hpp"

namespace tessaline::sasl {
namespace {

constexpr std::size_t kLongestReasonField = 100;

// The string value of "key" in a JSON object; nothing when the text is no JSON object, the key is
// absent or its value is no string. Only printable ASCII is kept, and at most a short reason's
// worth, so that a server cannot put line breaks or controls into an error text.
std::optional<std::string> StringField(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    std::string value;
    for (char c : found->get_ref<const std::string&>()) {
        if (value.size() == kLongestReasonField) break;
        if (c >= ' ' && c <= '~') value += c;
    }
    return value;
}

// What an error challenge says, for an error text: its status, and the scope it asks for. The
// server's words are masked, the words around them are not.
std::string ReasonOf(std::string_view challenge, const text::SecretMask& mask) {
    const std::optional<std::string> json = text::FromBase64(challenge);
    if (!json) return "an error challenge that is not base64";
    const nlohmann::json parsed = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
    const std::optional<std::string> status = StringField(parsed, "status");
    const std::optional<std::string> scope = StringField(parsed, "scope");
    std::string reason = status ? mask.Mask(*status) : "an error without a status";
    if (scope && !scope->empty()) reason += " (scope " + mask.Mask(*scope) + ")";
    return reason;
}

}  // namespace

// A challenge after the token: the server refused it and says why. The mechanism's required
// answer goes out once; anything further is cancelled.
Response Bearer::Step(std::string_view challenge, const text::SecretMask& mask) {
    if (!reason_.empty()) return Response::Cancel();
    reason_ = ReasonOf(challenge, mask);
    return {Acknowledgement()};
}

std::string XOAuth2::ResponseText() const {
    return "user=" + credential_.user + "\x01" + "auth=Bearer " + credential_.secret + "\x01\x01";
}

std::string OAuthBearer::ResponseText() const {
    return "n,a=" + SaslName(credential_.user) + ",\x01" + "auth=Bearer " + credential_.secret + "\x01\x01";
}

std::string SaslName(std::string_view user) {
    std::string escaped;
    for (char c : user) {
        if (c == ',') escaped += "=2C";
        else if (c == '=') escaped += "=3D";
        else escaped += c;
    }
    return escaped;
}

}  // namespace tessaline::sasl
