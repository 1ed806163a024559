/*
 * Makes a piece of a message fit to quote inside a one-line sentence.
 */
#include "mime/problems.hpp"

#include "mime/charset.hpp"

namespace tessaline::mime {

std::string Quoted(std::string_view piece) {
    constexpr std::size_t kLongest = 60;  // bytes of the piece that a sentence shows
    std::string valid = ValidUtf8(piece);
    std::string out = "\"";
    std::size_t taken = 0;
    for (; taken < valid.size(); ++taken) {
        unsigned char c = static_cast<unsigned char>(valid[taken]);
        bool startsCharacter = (c & 0xC0) != 0x80;
        // The cut waits for a character's first byte: a two-byte character at offsets 59 and 60
        // stays whole, giving 61 bytes.
        if (startsCharacter && taken >= kLongest) break;
        out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    }
    if (taken < valid.size()) out += "...";
    return out + "\"";
}

}  // namespace tessaline::mime
