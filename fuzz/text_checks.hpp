#pragma once
// Checks on text that several fuzz targets share, written here on their own rather than taken
// from the library, so that a target never judges the library by the library's own helpers.

#include <cstddef>
#include <string_view>

namespace tessaline::fuzzing {

// Well-formed UTF-8: no stray continuation byte, no cut sequence, no overlong form, no
// surrogate, nothing above U+10FFFF.
inline bool IsValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned lowest = 0, highest = 0xBF;  // the second byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, lowest = 0x80;
        } else if (c == 0xE0) {
            length = 3, lowest = 0xA0;
        } else if (c >= 0xE1 && c <= 0xEC) {
            length = 3, lowest = 0x80;
        } else if (c == 0xED) {
            length = 3, lowest = 0x80, highest = 0x9F;
        } else if (c >= 0xEE && c <= 0xEF) {
            length = 3, lowest = 0x80;
        } else if (c == 0xF0) {
            length = 4, lowest = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            length = 4, lowest = 0x80;
        } else if (c == 0xF4) {
            length = 4, lowest = 0x80, highest = 0x8F;
        } else {
            return false;
        }
        if (n - i < length) return false;
        if (s[i + 1] < lowest || s[i + 1] > highest) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += length;
    }
    return true;
}

// A C0 control (NUL to US) or DEL: what ends or breaks a line, or steers a terminal.
inline bool HasControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

inline bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A host name as DNS knows it: labels of 1 to 63 letters, digits and hyphens (no hyphen first or
// last), joined by single dots, at most 253 characters, no final dot.
inline bool IsDnsHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63) return false;
            if (name[i - 1] == '-' || name[i - label] == '-') return false;
            label = 0;
            continue;
        }
        const char c = name[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return false;
        ++label;
    }
    return true;
}

}  // namespace tessaline::fuzzing
