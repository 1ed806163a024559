#include "common/secret_mask.hpp"

#include <algorithm>
#include <cctype>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace tessaline::text {
namespace {

// Shorter base64 pieces would match ordinary words: below this, only whole forms are masked.
constexpr std::size_t kShortestEmbeddedPiece = 6;

bool SameLetter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

std::string::const_iterator Find(const std::string& haystack, std::string::const_iterator from, const std::string& needle,
                                 bool anyCase) {
    if (anyCase) return std::search(from, haystack.end(), needle.begin(), needle.end(), SameLetter);
    return std::search(from, haystack.end(), needle.begin(), needle.end());
}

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
    if (text.empty()) return;
    for (const Form& form : forms_)
        if (form.anyCase == anyCase && form.text == text) return;
    forms_.push_back({std::move(text), anyCase});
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
        std::string out;
        std::size_t copied = 0;
        for (auto at = text.cbegin();;) {
            at = Find(text, at, form.text, form.anyCase);
            if (at == text.cend()) break;
            const auto start = static_cast<std::size_t>(at - text.cbegin());
            out.append(text, copied, start - copied);
            out += kMasked;
            copied = start + form.text.size();
            at += static_cast<std::ptrdiff_t>(form.text.size());
        }
        if (copied == 0) continue;
        out.append(text, copied);
        text = std::move(out);
    }
    return text;
}

bool SecretMask::Reveals(std::string_view text) const {
    const std::string copy(text);
    for (const Form& form : forms_)
        if (Find(copy, copy.cbegin(), form.text, form.anyCase) != copy.cend()) return true;
    return false;
}

}  // namespace tessaline::text
