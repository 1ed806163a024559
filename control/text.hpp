#pragma once
// Small text helpers shared by the conversations.

#include <string>
#include <string_view>

namespace tessaline::text {

// The text with every CR and LF removed, so that it cannot end a command line early.
inline std::string DropLineBreaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// The first three characters (all of them when shorter): what lastCmd keeps of a command.
inline std::string FirstThree(std::string_view s) { return std::string(s.substr(0, 3)); }

// The line without its trailing CR LF, for traces and messages.
inline std::string_view WithoutLineEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace tessaline::text
