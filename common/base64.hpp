#pragma once
// Base64 (RFC 4648, with padding), as SASL exchanges carry their responses.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::text {

std::string Base64(std::string_view bytes);
// The bytes a base64 text stands for; nothing when it is not base64.
std::optional<std::string> FromBase64(std::string_view encoded);

}  // namespace tessaline::text
