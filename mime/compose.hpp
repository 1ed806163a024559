#pragma once
// An internet message (RFC 5322 and MIME) composed with GMime from what SendMail sends. Every
// choice GMime would make by itself is made here instead: the charset of each text, the
// transfer encoding of the text part, the Message-ID.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/message_view.hpp>

namespace tessaline::mime {

struct Draft {
    std::string fromAddress;
    std::string fromName;  // empty: From holds the address alone
    std::string toAddress;
    std::vector<std::string> moreTo;  // more addresses in To, after toAddress
    std::vector<std::string> cc;      // the addresses in Cc (none: no Cc field)
    // Message-IDs without angle brackets: the one to use (empty: a new random one), the message
    // answered and the thread (empty: no In-Reply-To, no References field).
    std::string messageId;
    std::string inReplyTo;
    std::vector<std::string> references;
    std::string subject;
    std::string text;      // any line ends; UTF-8, or else read as ISO-8859-1
    std::vector<Attachment> attachments;  // an empty contentType is guessed from the file name
    std::optional<std::chrono::system_clock::time_point> date;  // unset: now
    // From, To, Cc and Subject in UTF-8 as they are, for a server that takes SMTPUTF8, rather
    // than as encoded words (a text that is not UTF-8 is read as ISO-8859-1 and written in UTF-8).
    bool utf8Header = false;
};

struct ComposedMessage {
    std::string text;       // CR LF lines, neither dot-stuffed nor ended by "."
    std::string messageId;  // without angle brackets
    bool eightBit = false;  // the text part goes as 8bit: MAIL FROM needs BODY=8BITMIME
};

// eightBitAllowed: the server listed 8BITMIME after EHLO, so a text that is not ASCII may go
// as it is (as long as no line is longer than 998 octets); otherwise it goes quoted-printable.
ComposedMessage Compose(const Draft& draft, bool eightBitAllowed);

// 128 random bits from OpenSSL's generator in hex, "@" the domain of the address (or
// "localhost.invalid" where that is no domain a Message-ID can hold).
std::string NewMessageId(std::string_view senderAddress);

// "application/pdf" for "report.pdf": a small table of the usual types by extension,
// application/octet-stream for any other.
std::string ContentTypeOf(std::string_view fileName);

}  // namespace tessaline::mime
