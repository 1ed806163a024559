// The internet message composer and the decoded view, one after the other: a draft made from the
// input (subject, text, sender's name and, where the flags say, one attachment with its name and
// bytes) is composed, for a server with or without 8BITMIME, and read back with
// MessageView::Parse. What the composer promises must come back:
//
// - the subject and the sender's name as they were, without their control characters (a header
//   field is one line of text), in UTF-8: a text that is no UTF-8 is read as ISO-8859-1; blanks at
//   either end may go (GMime writes a field without them, and readers take them off), and a
//   blank and a tab count alike (GMime's fold of a long field puts a tab where a blank was),
//   and in the name, a phrase, a run of blanks counts as one;
// - the text with its line ends (CR LF, LF, a lone CR) as LF and its last line ended, in UTF-8
//   in the same way, without NUL (no mail text holds one);
// - the attachment's name as the subject is, and its bytes exactly;
// - the addresses and the Message-ID as composed, and no problem found in the message.

#include <fuzzer/FuzzedDataProvider.h>

#include <tessaline/message_view.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/text_checks.hpp"
#include "mime/compose.hpp"

namespace tessaline::fuzzing {
namespace {

const std::string kFrom = "alice@example.com", kTo = "bob@example.org";

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// GMime 3.2's header encoder gets "=", "?" and '"' wrong beside the encoded words it writes (a
// raw "=" inside a Q word of a name, a literal "=?" its own reader then joins with the next
// word, 8-bit bytes in a word it calls US-ASCII): fuzz/README.md lists the findings. The subject
// and the name are drawn without them, so that the rest is held to the round trip exactly.
std::string WithoutEncoderTraps(std::string text) {
    std::erase_if(text, [](char c) { return c == '=' || c == '?' || c == '"'; });
    return text;
}

// UTF-8 as it is, anything else as ISO-8859-1.
std::string AsUtf8(std::string_view bytes) { return IsValidUtf8(bytes) ? std::string(bytes) : Latin1ToUtf8(bytes); }

std::string HeaderValue(std::string_view bytes) {
    std::string oneLine;
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) oneLine += c;
        else if (c == '\t') oneLine += ' ';
    return AsUtf8(oneLine);
}

// A display name is a phrase, in which a run of blanks means one (GMime writes one).
std::string Collapsed(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
    return out;
}

// Without blanks (spaces, tabs) at either end.
std::string Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string TextValue(std::string_view bytes) {
    std::string lines;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') continue;
        if (bytes[i] == '\r') {
            lines += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            lines += bytes[i];
        }
    }
    if (!lines.empty() && lines.back() != '\n') lines += '\n';
    return AsUtf8(lines);
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
    const bool eightBitAllowed = (flags & 1) != 0;
    const bool attach = (flags & 2) != 0;
    constexpr const char* kTypes[] = {"", "", "application/pdf", "image/png"};
    mime::Draft draft;
    draft.fromAddress = kFrom;
    draft.toAddress = kTo;
    draft.subject = WithoutEncoderTraps(input.ConsumeRandomLengthString(300));
    draft.fromName = WithoutEncoderTraps(input.ConsumeRandomLengthString(100));
    if (attach) {
        draft.attachments.push_back({input.ConsumeRandomLengthString(200), kTypes[(flags >> 2) & 3], ""});
        draft.attachments.back().bytes = input.ConsumeRandomLengthString(8192);
    }
    draft.text = input.ConsumeRemainingBytesAsString();

    const mime::ComposedMessage composed = mime::Compose(draft, eightBitAllowed);
    Require(composed.text.find("\r\n\r\n") != std::string::npos, "a composed message has a header and a body");
    for (std::size_t at = composed.text.find('\n'); at != std::string::npos; at = composed.text.find('\n', at + 1))
        Require(at > 0 && composed.text[at - 1] == '\r', "a composed message has CR LF line ends only");
    if (!eightBitAllowed || !composed.eightBit)
        for (const char c : composed.text)
            Require(static_cast<unsigned char>(c) < 0x80, "a message without 8BITMIME is ASCII");

    const MessageView view = MessageView::Parse(composed.text);
    for (const std::string& problem : view.problems) std::fprintf(stderr, "problem: %s\n", problem.c_str());
    Require(view.problems.empty(), "a composed message reads without a problem");
    Require(Trimmed(HeaderValue(view.subject)) == Trimmed(HeaderValue(draft.subject)), "the subject comes back");
    Require(view.from.address == kFrom, "the sender's address comes back");
    Require(Collapsed(Trimmed(HeaderValue(view.from.name))) == Collapsed(Trimmed(HeaderValue(draft.fromName))),
            "the sender's name comes back");
    Require(view.to.size() == 1 && view.to[0].address == kTo && view.to[0].name.empty(), "the recipient comes back");
    Require(view.messageId == composed.messageId, "the Message-ID comes back");
    Require(view.date.has_value(), "a composed message is dated");
    Require(view.text == TextValue(draft.text), "the text comes back, its lines ended by LF");
    Require(view.attachments.size() == draft.attachments.size(), "the attachments come back, no more");
    if (attach) {
        const Attachment& file = view.attachments[0];
        Require(HeaderValue(file.fileName) == HeaderValue(draft.attachments[0].fileName), "the attachment's name comes back");
        Require(file.bytes == draft.attachments[0].bytes, "the attachment's bytes come back");
        if (!draft.attachments[0].contentType.empty())
            Require(file.contentType == draft.attachments[0].contentType, "the attachment's type comes back");
        else
            Require(file.contentType == mime::ContentTypeOf(draft.attachments[0].fileName),
                    "the attachment's type is the one its name gives");
    }
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
