#pragma once
// Small text helpers shared by the conversations.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tessaline::text {

// The text in capitals, for keywords that servers may send in any case.
inline std::string Upper(std::string_view s) {
    std::string upper(s);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

// The text in small letters, for names that are matched in any case (charsets, file types).
inline std::string Lower(std::string_view s) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The text with every CR and LF removed, so that it cannot end a command line early.
inline std::string DropLineBreaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// The 1-based position of the first "@" in an address, 0 when there is none.
inline std::size_t AtPosition(std::string_view address) {
    auto at = address.find('@');
    return at == std::string_view::npos ? 0 : at + 1;
}

// Both servers: "mail." followed by what comes after the "@" (the whole address without one).
inline std::string MailHost(std::string_view address) {
    return "mail." + std::string(address.substr(AtPosition(address)));
}

// Calls f with each line of s, without its CR LF; a last line without one counts too.
template <typename F>
void ForEachLine(std::string_view s, F f) {
    while (!s.empty()) {
        auto end = s.find("\r\n");
        f(s.substr(0, end));
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 2);
    }
}

// A host name: labels of letters, digits and inner hyphens, joined by single dots, an optional
// final dot. No blanks, no line breaks, no port, no address literal.
inline bool IsHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    if (name.back() == '.') name.remove_suffix(1);
    std::size_t labelStart = 0;
    while (labelStart <= name.size()) {
        std::size_t end = name.find('.', labelStart);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view label = name.substr(labelStart, end - labelStart);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-') return false;
        labelStart = end + 1;
    }
    return true;
}

// A name a connection can be made to: a host name or an IP address. Nothing else may reach a
// command line or a resolver.
inline bool IsServerName(std::string_view name) {
    if (name.find(':') != std::string_view::npos) {  // an IPv6 address, and nothing else
        in6_addr address{};
        return name.size() <= 253 && inet_pton(AF_INET6, std::string(name).c_str(), &address) == 1;
    }
    return IsHostName(name);
}

// The first three characters (all of them when shorter): what lastCmd keeps of a command.
// Whether `token` has the form of an OAuth 2.0 bearer token (RFC 6750 section 2.1, b64token:
// letters, digits and "-._~+/", then any "="): nothing in it can end or extend the SASL line it
// goes into.
inline bool IsBearerToken(std::string_view token) {
    std::size_t at = 0;
    auto tokenChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '+' || c == '/';
    };
    while (at < token.size() && tokenChar(token[at])) ++at;
    if (at == 0) return false;
    while (at < token.size() && token[at] == '=') ++at;
    return at == token.size();
}

inline std::string FirstThree(std::string_view s) { return std::string(s.substr(0, 3)); }

// The line without its trailing CR LF, for traces and messages.
inline std::string_view WithoutLineEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace tessaline::text
