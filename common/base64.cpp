/*
 * Converts between bytes and padded base64 with OpenSSL's block functions, sizing each output
 * string beforehand and cutting it to the true length afterwards.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

namespace tessaline::text {

std::string Base64(std::string_view bytes) {
    // One more than the text needs, for the NUL that EVP_EncodeBlock appends: 5 bytes give 8
    // characters, so 9 are reserved and the resize drops the last.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> FromBase64(std::string_view encoded) {
    if (encoded.size() % 4 != 0) return std::nullopt;
    std::string out(encoded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as bytes: take them off again.
    std::size_t length = static_cast<std::size_t>(n);
    // "QQ==" decodes to a count of 3, and its two padding characters bring that down to 1.
    for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && length > 0; --i) --length;
    out.resize(length);
    return out;
}

}  // namespace tessaline::text
