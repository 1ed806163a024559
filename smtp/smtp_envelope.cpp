/*
 * Checks and rewrites the text that goes into an SMTP envelope: greeting names, addresses and the
 * parameters for delivery status notifications. The functions share no state, and the checks
 * report by return value rather than changing their input. An address that is not ASCII goes
 * through ToAsciiAddress, which hands its domain to ToALabels. The parameter builders do not
 * validate: they expect a request for which DsnProblem returned an empty string, and escape what
 * they insert with Xtext or Unitext.
 */
#include "smtp/smtp_envelope.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/text.hpp"

namespace tessaline::smtp {
namespace {

constexpr std::size_t kLongestEnvelopeId = 100;

// The length of the UTF-8 sequence that starts with `lead`, 0 for a byte that starts none.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only code points past
    // U+10FFFF, so neither counts as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The code point at `at`, or nothing where the bytes are no well-formed UTF-8 (overlong forms,
// surrogates and code points past U+10FFFF included).
std::optional<char32_t> CodePointAt(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = SequenceLength(lead);
    if (length == 0 || at + length > text.size()) return std::nullopt;
    if (length == 1) return lead;
    // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
    // C3 A9 that gives 3, and the loop makes it (3 << 6) | 0x29 = U+00E9.
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length, the least code point that needs that many bytes. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    return point;
}

struct Freed {
    void operator()(char* text) const noexcept { std::free(text); }
};

// ORCPT's utf-8 form: every character as it is but "+", "=", "\" and the controls, which go as
// \x{HEX}.
std::string Unitext(std::string_view address) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        // All the escaped bytes are below 0x80, so a multi-byte UTF-8 sequence passes through
        // whole.
        if (byte == '+' || byte == '=' || byte == '\\' || byte < 0x21 || byte == 0x7F) {
            out += "\\x{";
            if (byte >= 0x10) out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
            out += '}';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool IsAscii(std::string_view text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // take them for ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsCleanUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        const std::optional<char32_t> point = CodePointAt(text, at, length);
        if (!point || *point < 0x20 || (*point >= 0x7F && *point <= 0x9F)) return false;
        // A decoded point implies a length of at least 1, so the loop moves on each time and lands
        // on the next lead byte.
        at += length;
    }
    return true;
}

bool IsHeloName(std::string_view name) {
    if (name.size() < 3 || name.front() != '[' || name.back() != ']') return text::IsHostName(name);
    // A copy, because inet_pton needs a terminating NUL and the view would run on into the "]".
    const std::string inside(name.substr(1, name.size() - 2));
    if (inside.starts_with("IPv6:")) {
        in6_addr address{};
        return inet_pton(AF_INET6, inside.c_str() + 5, &address) == 1;
    }
    in_addr address{};
    return inet_pton(AF_INET, inside.c_str(), &address) == 1;
}

std::optional<std::string> ToALabels(std::string_view domain) {
    if (IsAscii(domain)) return std::string(domain);
    const std::string given(domain);
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(given.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Takes ownership before the result is checked, so the buffer from idn2 is freed on each way
    // out.
    const std::unique_ptr<char, Freed> owned(converted);
    if (rc != IDN2_OK || converted == nullptr || !text::IsHostName(converted)) return std::nullopt;
    return std::string(converted);
}

AsciiAddress ToAsciiAddress(std::string_view address) {
    if (IsAscii(address)) return {std::string(address), {}};
    const std::size_t at = address.rfind('@');
    const std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
    if (!IsAscii(local)) return {{}, "its local part is not ASCII"};
    // There is an "@" here: without one, local is the whole address, which is not ASCII, and the
    // function has already returned.
    const std::optional<std::string> domain = ToALabels(address.substr(at + 1));
    if (!domain) return {{}, "its domain is no name IDNA takes"};
    return {std::string(local) + "@" + *domain, {}};
}

std::string DsnProblem(const Options::Dsn& dsn) {
    if (dsn.never && (dsn.success || dsn.failure || dsn.delay))
        return "NOTIFY=NEVER cannot go with success, failure or delay";
    if (dsn.envelopeId.size() > kLongestEnvelopeId)
        return "the envelope id is longer than " + std::to_string(kLongestEnvelopeId) + " characters";
    const bool printable = std::all_of(dsn.envelopeId.begin(), dsn.envelopeId.end(),
                                       [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (!printable) return "the envelope id is not printable ASCII";
    return {};
}

std::string Xtext(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Escaping "+" itself keeps the result unambiguous: "a+b" becomes "a+2Bb", and a blank
        // becomes "+20" and cannot end the parameter early.
        if (byte < 0x21 || byte > 0x7E || byte == '+' || byte == '=') {
            out += '+';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string DsnMailParameters(const Options::Dsn& dsn) {
    std::string parameters;
    if (dsn.ret == Options::Dsn::Return::headers) parameters += " RET=HDRS";
    if (dsn.ret == Options::Dsn::Return::full) parameters += " RET=FULL";
    if (!dsn.envelopeId.empty()) parameters += " ENVID=" + Xtext(dsn.envelopeId);
    return parameters;
}

std::string DsnRecipientParameters(const Options::Dsn& dsn, std::string_view recipient, bool utf8) {
    std::string notify;
    if (dsn.never) notify = "NEVER";
    // Success and delay together give "SUCCESS,DELAY". NEVER must stand alone, which DsnProblem
    // checks and this loop does not.
    for (auto [wanted, name] : {std::pair{dsn.success, "SUCCESS"}, {dsn.failure, "FAILURE"}, {dsn.delay, "DELAY"}}) {
        if (!wanted) continue;
        if (!notify.empty()) notify += ',';
        notify += name;
    }
    std::string parameters = notify.empty() ? std::string() : " NOTIFY=" + notify;
    if (!dsn.originalRecipient) return parameters;
    if (utf8 && !IsAscii(recipient)) return parameters + " ORCPT=utf-8;" + Unitext(recipient);
    return parameters + " ORCPT=rfc822;" + Xtext(recipient);
}

}  // namespace tessaline::smtp
