// Text in any charset turned into UTF-8, with iconv through GMime (which knows the names that
// mail uses for charsets) and GLib's UTF-8 checks.

#include "mime/charset.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <optional>

#include "common/text.hpp"

#include "lazy/gmime.hpp"

namespace tessaline::mime {
namespace {

using text::Lower;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsUtf8(std::string_view bytes) {
    return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

// Eight bytes at a time: a text body is mostly long runs of ASCII.
bool IsAscii(std::string_view bytes) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    std::size_t at = 0;
    for (std::uint64_t word; at + sizeof word <= bytes.size(); at += sizeof word) {
        std::memcpy(&word, bytes.data() + at, sizeof word);
        if (word & kHighBits) return false;
    }
    for (; at < bytes.size(); ++at)
        if (static_cast<unsigned char>(bytes[at]) >= 0x80) return false;
    return true;
}

bool IsAsciiName(std::string_view charset) {
    static constexpr std::array<std::string_view, 8> kNames = {
        "us-ascii", "ascii", "us", "ansi_x3.4-1968", "iso646-us", "iso-ir-6", "cp367", "csascii"};
    return std::find(kNames.begin(), kNames.end(), Lower(charset)) != kNames.end();
}

bool IsUtf8Name(std::string_view charset) {
    std::string name(charset);
    return Lower(g_mime_charset_canon_name(name.c_str())) == "utf-8";
}

struct Converted {
    std::string text;
    std::size_t replaced = 0;  // bytes that were no character of the charset
};

struct IconvClose {
    void operator()(void* cd) const noexcept { g_mime_iconv_close(static_cast<iconv_t>(cd)); }
};

// The bytes converted from charset; nothing when iconv does not know the charset. A byte that
// starts no character (or a character cut off at the end) becomes U+FFFD and the conversion goes
// on after it, so each byte is looked at a bounded number of times.
std::optional<Converted> Convert(std::string_view bytes, const std::string& charset) {
    iconv_t opened = g_mime_iconv_open("UTF-8", charset.c_str());
    if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::unique_ptr<void, IconvClose> cd(opened);

    Converted out;
    out.text.resize(bytes.size() * 2 + 16);
    std::size_t used = 0;
    char* in = const_cast<char*>(bytes.data());  // iconv's signature; it never writes there
    std::size_t inLeft = bytes.size();
    auto roomFor = [&](std::size_t n) {
        if (out.text.size() - used < n) out.text.resize(std::max(out.text.size() * 2, used + n));
    };
    for (bool flushed = false; !flushed;) {
        char* outAt = out.text.data() + used;
        std::size_t outLeft = out.text.size() - used;
        // With the input used up, one more call writes what a stateful charset still holds.
        std::size_t result = inLeft > 0 ? iconv(static_cast<iconv_t>(cd.get()), &in, &inLeft, &outAt, &outLeft)
                                        : iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &outAt, &outLeft);
        int error = errno;
        used = static_cast<std::size_t>(outAt - out.text.data());
        if (result != static_cast<std::size_t>(-1)) {
            flushed = inLeft == 0;
            continue;
        }
        if (error == E2BIG) {
            roomFor(out.text.size());
            continue;
        }
        if (inLeft == 0) break;  // nothing left to skip: a failed flush ends it
        roomFor(kReplacement.size());
        out.text.replace(used, kReplacement.size(), kReplacement);
        used += kReplacement.size();
        ++in;
        --inLeft;
        ++out.replaced;
    }
    out.text.resize(used);
    return out;
}

// A text whose charset is not known: UTF-8 if it is that, otherwise Windows-1252, in which every
// byte but five is a character.
std::string GuessedText(std::string_view bytes) {
    if (IsUtf8(bytes)) return std::string(bytes);
    auto converted = Convert(bytes, "windows-1252");
    return converted ? std::move(converted->text) : ValidUtf8(bytes);
}

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
    if (IsUtf8(bytes)) return std::string(bytes);
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

std::string TextToUtf8(std::string_view bytes, std::string_view charset, Problems& problems) {
    if (charset.empty() || IsAsciiName(charset)) {
        if (IsAscii(bytes)) return std::string(bytes);
        problems.Add(charset.empty() ? "the text holds 8-bit bytes but names no charset; read as UTF-8 or Windows-1252"
                                     : "the text holds 8-bit bytes but its charset is US-ASCII; read as UTF-8 or Windows-1252");
        return GuessedText(bytes);
    }
    if (IsUtf8Name(charset)) {
        if (IsUtf8(bytes)) return std::string(bytes);
        problems.Add("the text is not valid UTF-8; what is not became U+FFFD");
        return ValidUtf8(bytes);
    }
    auto converted = Convert(bytes, std::string(charset));
    if (!converted) {
        problems.Add("the text's charset " + Quoted(charset) + " is unknown; read as UTF-8 or Windows-1252");
        return GuessedText(bytes);
    }
    if (converted->replaced > 0)
        problems.Add("the text is not valid " + Quoted(charset) + "; " + std::to_string(converted->replaced) +
                     " bytes became U+FFFD");
    // iconv's UTF-8 lets some sequences through that are no characters (a name of UTF-8 that the
    // check above does not know, such as one with a stray byte): what is shown is UTF-8 all the same.
    if (!IsUtf8(converted->text)) {
        problems.Add("the text is not valid UTF-8 once converted from " + Quoted(charset) + "; what is not became U+FFFD");
        return ValidUtf8(converted->text);
    }
    return std::move(converted->text);
}

}  // namespace tessaline::mime
