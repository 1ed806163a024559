#include "common/secret_mask.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace tessaline::text {
namespace {

// Shorter base64 pieces would match ordinary words: below this, only whole forms are masked.
constexpr std::size_t kShortestEmbeddedPiece = 6;
// A shorter form (a password of one to three letters, or its LOGIN line) is not searched for in
// what the server says: it would stand for ordinary letters everywhere, and the masks put in
// there would show an onlooker what it is. The lines that carry it are masked whole instead.
constexpr std::size_t kShortestSearchedForm = 4;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Where a lower-cased needle stands in any case, from `from` on; npos if nowhere. The places where
// its first letter stands (in either case) are found with memchr, which scans many bytes at a
// time; only there are the other letters compared.
std::size_t FindAnyCase(std::string_view haystack, std::size_t from, std::string_view lowered) {
    if (lowered.size() > haystack.size()) return std::string_view::npos;
    const std::size_t lastStart = haystack.size() - lowered.size();
    const char lower = lowered.front();
    const char upper = AsciiUpper(lower);
    const auto next = [&](char c, std::size_t at) {
        if (at > lastStart) return std::string_view::npos;
        const void* found = std::memchr(haystack.data() + at, c, lastStart + 1 - at);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data()) : std::string_view::npos;
    };
    std::size_t lowerAt = next(lower, from);
    std::size_t upperAt = upper == lower ? std::string_view::npos : next(upper, from);
    // Each turn moves one of the two scans past a candidate: at most the haystack's length turns.
    while (lowerAt != std::string_view::npos || upperAt != std::string_view::npos) {
        const std::size_t at = std::min(lowerAt, upperAt);
        std::size_t same = 1;
        while (same < lowered.size() && AsciiLower(haystack[at + same]) == lowered[same]) ++same;
        if (same == lowered.size()) return at;
        if (at == lowerAt) lowerAt = next(lower, at + 1);
        else upperAt = next(upper, at + 1);
    }
    return std::string_view::npos;
}

}  // namespace

std::size_t SecretMask::Find(std::string_view haystack, std::size_t from, const Form& form) {
    return form.anyCase ? FindAnyCase(haystack, from, form.lowered) : haystack.find(form.text, from);
}

namespace {

// The base64 characters that the secret alone decides when it starts `offset` bytes (0 to 2) into a
// longer text: the same wherever such a text holds it.
std::string EmbeddedPiece(std::string_view secret, std::size_t offset) {
    const std::string encoded = Base64(std::string(offset, '\0') + std::string(secret));
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t end = (8 * (offset + secret.size())) / 6;
    return end > first ? encoded.substr(first, end - first) : std::string();
}

}  // namespace

void SecretMask::Add(std::string text, bool anyCase) {
    if (text.size() < kShortestSearchedForm) return;
    for (const Form& form : forms_)
        if (form.anyCase == anyCase && form.text == text) return;
    std::string lowered;
    if (anyCase) std::transform(text.begin(), text.end(), std::back_inserter(lowered), AsciiLower);
    forms_.push_back({std::move(text), anyCase, std::move(lowered)});
    std::stable_sort(forms_.begin(), forms_.end(),
                     [](const Form& a, const Form& b) { return a.text.size() > b.text.size(); });
}

void SecretMask::AddSecret(std::string_view secret) {
    for (const std::string& typed : {std::string(secret), DropLineBreaks(secret)}) {
        if (typed.empty()) continue;
        Add(typed, true);
        Add(Base64(typed), false);
        for (std::size_t offset = 0; offset < 3; ++offset) {
            std::string piece = EmbeddedPiece(typed, offset);
            if (piece.size() >= kShortestEmbeddedPiece) Add(std::move(piece), false);
        }
    }
}

void SecretMask::AddSent(std::string_view raw) {
    Add(std::string(raw), false);
    Add(Base64(raw), false);
}

std::string SecretMask::Mask(std::string text) const {
    for (const Form& form : forms_) {
        std::size_t at = Find(text, 0, form);
        if (at == std::string::npos) continue;
        std::string out;
        out.reserve(text.size());
        std::size_t copied = 0;
        for (; at != std::string::npos; at = Find(text, copied, form)) {
            out.append(text, copied, at - copied);
            out += kMasked;
            copied = at + form.text.size();
        }
        out.append(text, copied);
        text = std::move(out);
    }
    return text;
}

bool SecretMask::Reveals(std::string_view text) const {
    for (const Form& form : forms_)
        if (Find(text, 0, form) != std::string_view::npos) return true;
    return false;
}

}  // namespace tessaline::text
