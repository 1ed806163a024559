/*
 * Copies UTF-8 in one pass, putting visible ASCII in place of control characters and leaving other
 * bytes as they are. ForTerminal tests single-byte controls first, then the two-byte C1 range,
 * then, for fields only, the three-byte sequences that BidiControlAt recognises.
 */
#include "tools/terminal_text.hpp"

#include <cstdio>

namespace tessaline::hosts {
namespace {

std::string CodePoint(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "<U+%04X>", value);
    return text;
}

// U+202A..U+202E (embeddings and overrides) and U+2066..U+2069 (isolates), in UTF-8: E2 80 AA..AE
// and E2 81 A6..A9. The marks U+200E and U+200F only nudge neutral characters and stay.
unsigned BidiControlAt(std::string_view text, std::size_t at) {
    // 0 stands for no control here, also when fewer than three bytes remain.
    if (at + 2 >= text.size() || static_cast<unsigned char>(text[at]) != 0xE2) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]), third = static_cast<unsigned char>(text[at + 2]);
    // The third byte gives the offset: E2 80 AE is 0x202A + 4, U+202E.
    if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 0x202Au + (third - 0xAAu);
    if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 0x2066u + (third - 0xA6u);
    return 0;
}

}  // namespace

bool IsBidiControlAt(std::string_view utf8, std::size_t at) { return BidiControlAt(utf8, at) != 0; }

std::string ForTerminal(std::string_view utf8, Shown shown) {
    std::string safe;
    safe.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size(); ++at) {
        const auto c = static_cast<unsigned char>(utf8[at]);
        if (c == '\n' || c == '\t') {
            if (shown == Shown::text) safe += static_cast<char>(c);
            else safe += c == '\t' ? "^I" : "^J";
        } else if (c < 0x20 || c == 0x7F) {
            safe += '^';
            // ESC, 0x1B, becomes 0x5B, "[". DEL lies outside that pattern, hence its own case.
            safe += static_cast<char>(c == 0x7F ? '?' : c + 0x40);
        } else if (c == 0xC2 && at + 1 < utf8.size() && static_cast<unsigned char>(utf8[at + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[at + 1]) <= 0x9F) {
            // After a C2 lead, the second byte equals the code point; ++at consumes it.
            safe += CodePoint(static_cast<unsigned char>(utf8[++at]));  // C1: U+0080..U+009F
        } else if (const unsigned bidi = shown == Shown::field ? BidiControlAt(utf8, at) : 0; bidi != 0) {
            safe += CodePoint(bidi);
            // The loop's own ++at steps over the third byte.
            at += 2;
        } else {
            safe += static_cast<char>(c);
        }
    }
    return safe;
}

}  // namespace tessaline::hosts
