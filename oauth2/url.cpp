/*
 * Encodes and decodes form text and checks the shape of https addresses. FormEncode escapes names
 * and values with PercentEncode before joining them; ParseForm goes the other way, cutting at the
 * separators first and only then decoding with FormDecode, so an escaped "&" or "=" stays data.
 * The functions share no state and need no call order.
 */
#include "oauth2/url.hpp"

#include <cctype>

namespace tessaline::oauth2 {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so a byte above 0x7F is a valid isalnum argument and c >> 4 stays within 0 to 15:
    // 0xE9 gives %E9.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string FormDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, a literal plus; skipping both digits keeps it from
            // being read again as a blank.
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Even an empty name and value leave "=" in out, so the next field still gets its
        // separator.
        if (!out.empty()) out += '&';
        out += PercentEncode(name) + "=" + PercentEncode(value);
    }
    return out;
}

std::map<std::string, std::string> ParseForm(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first "=" splits: "a=b=c" yields "a" and "b=c", and "a" alone yields an empty
        // value.
        const std::size_t equals = pair.find('=');
        fields.emplace(FormDecode(pair.substr(0, equals)),
                       equals == std::string_view::npos ? std::string() : FormDecode(pair.substr(equals + 1)));
    }
    return fields;
}

bool IsHttpsUrl(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    // Rejects a bare scheme too, which guarantees that rest.front() below has a character to read.
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    const std::string_view rest = url.substr(kScheme.size());
    const char first = rest.front();
    if (first == '/' || first == ':' || first == '?' || first == '#' || first == '@') return false;
    for (const unsigned char c : rest)
        if (c <= 0x20 || c == 0x7F) return false;  // no blanks or control characters anywhere
    return true;
}

}  // namespace tessaline::oauth2
