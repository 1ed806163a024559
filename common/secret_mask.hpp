#pragma once
// Keeps secrets (a password, a token) out of everything the control shows: traces, error texts,
// outcomes. A server may quote a secret back in any form the client sent it in, so the mask
// knows them all: as typed (in any case), as a command line carries it (without line breaks),
// base64-encoded, also where it stands inside a longer base64 text (a SASL response), and the
// exact responses that held it. It is for what came from the server (its replies, and a trace's
// lines) and never for the control's own words: a message masks the server's words it quotes,
// not the host names and hints around them. A form shorter than four characters is never
// searched for: the command lines that carry such a secret are shown masked whole.

#include <string>
#include <string_view>
#include <vector>

namespace tessaline::text {

class SecretMask {
public:
    static constexpr std::string_view kMasked = "********";

    // A secret in every form it can take.
    void AddSecret(std::string_view secret);
    // Bytes sent that hold a secret (PLAIN's "\0user\0password", say): as they are and in base64.
    void AddSent(std::string_view raw);

    // The text with every form of every secret replaced by kMasked.
    std::string Mask(std::string text) const;
    // Whether the text holds any form of a secret: what Mask would change.
    bool Reveals(std::string_view text) const;
    bool Empty() const noexcept { return forms_.empty(); }

private:
    struct Form {
        std::string text;
        bool anyCase;         // a typed secret; base64 is matched exactly
        std::string lowered;  // a typed secret's text in lower case (ASCII), searched for in any case
    };
    void Add(std::string text, bool anyCase);
    static std::size_t Find(std::string_view haystack, std::size_t from, const Form& form);

    std::vector<Form> forms_;  // longest first, so that a longer form is masked whole
};

}  // namespace tessaline::text
