// The internet message SendMail composes (Options::internetMessage). Every message is read back
// by Python's email package with its strict policy (tests/compose/check_composed.py), which also
// reports every line over 998 octets, bare line ends, missing or repeated fields and defects:
// first the composer alone over a table of texts, then whole conversations on the scripted
// network, where the server's 8BITMIME decides between 8bit and quoted-printable.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "mime/compose.hpp"
#include "tests/support/python_reader.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

#include "lazy/gmime.hpp"  // the soname only; last, as it redirects GMime's names

namespace tessaline::testing {
namespace {

using nlohmann::json;

// The script's JSON is the independent reading that the tests compare with what the composer was
// given.
json CheckWithPython(const std::string& message) { return ReadWithPythonScript(TESSALINE_CHECK_COMPOSED, message); }

std::string Sha256Hex(const std::string& bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    std::string hex;
    // Each byte becomes two lower-case digits, high half first: 0xAF gives "af". The Python
    // script's digests are compared with this as text.
    for (unsigned char byte : digest) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0F];
    }
    return hex;
}

// The literals are split before "e" because a hex escape takes in every hex digit that follows it,
// and "e" is one. The second line begins with a dot to exercise the dot-stuffing of DATA. The
// Latin-1 text leaves out the euro sign, which ISO-8859-1 does not have.
const std::string kUtf8Text = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x82\xAC\n.a line with a dot\nend";
const std::string kLatin1Text = "Gr\xFC\xDF" "e aus K\xF6ln\n.a line with a dot\nend";
const std::string kReadBack = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\n.a line with a dot\nend\n";  // kLatin1Text

// The fields every composed message must carry, as Python reads them.
void ExpectWellFormed(const json& read, const mime::ComposedMessage& composed, const std::string& label) {
    EXPECT_EQ(read["problems"], json::array()) << label;
    EXPECT_EQ(read["mime_version"], "1.0") << label;
    EXPECT_EQ(read["message_id"], "<" + composed.messageId + ">") << label;
    // The 32 hex digits are the random part; the domain is that of kSender.
    EXPECT_TRUE(std::regex_match(composed.messageId, std::regex("[0-9a-f]{32}@example\\.com"))) << composed.messageId;
    // An ASSERT, because the lines below index into the date object. It ends this helper alone,
    // not the test that called it.
    ASSERT_TRUE(read["date"].is_object()) << label << ": no Date with a zone";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // A minute of slack covers the time between composing the message and reading it back through
    // a Python process.
    EXPECT_LE(std::abs(read["date"]["unix"].get<long long>() - now), 60) << label;
    EXPECT_EQ(read["to"], json::parse(R"([{"name":"","address":"bob@example.org"}])")) << label;
}

// Sender and recipient are fixed, so that ExpectWellFormed can check the same addresses for each
// draft.
mime::Draft DraftOf(std::string subject, std::string text, std::string name = "") {
    mime::Draft draft;
    draft.fromAddress = kSender;
    draft.fromName = std::move(name);
    draft.toAddress = kRecipient;
    draft.subject = std::move(subject);
    draft.text = std::move(text);
    return draft;
}

// Runs the composer over a table in which each row fixes the charset and the transfer encoding
// expected for a draft. 7bit is for ASCII, 8bit needs both 8-bit text and permission, and a line
// over 998 octets forces quoted-printable whatever is permitted.
TEST(ComposeMessage, EachTextKeepsItsCharsetAndGoesAsTheServerAllows) {
    const std::string longAscii(1200, 'x');
    // The first character takes two octets, so this single line has 1102 octets, over the limit of
    // 998.
    const std::string longUtf8 = "\xC3\xA9" + std::string(1100, 'y');
    const std::string longSubject = "A subject of many words " + std::string(40, 'w') + " and then some more " +
                                    "words \xC3\xA9t\xC3\xA9 " + std::string(30, 'z') + " until it must fold";
    // The drafts hold the bytes as the caller gave them, and the last three fields hold UTF-8 as
    // Python decodes it. The text read back has each kind of line break as a single line feed, and
    // a final one added where the draft had none.
    struct Case {
        const char* label;
        mime::Draft draft;
        bool eightBitAllowed;
        const char* charset;
        const char* encoding;
        std::string text;     // as Python reads it back
        std::string subject;  // as Python reads it back
        std::string name;
    } cases[] = {
        {"ASCII", DraftOf("Hello", "Hi Bob\r\nsecond line"), true, "utf-8", "7bit", "Hi Bob\nsecond line\n", "Hello", ""},
        {"UTF-8, 8BITMIME", DraftOf("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", kUtf8Text, "J\xC3\xBCrgen M\xC3\xBCller"),
         true, "utf-8", "8bit", kUtf8Text + "\n", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "J\xC3\xBCrgen M\xC3\xBCller"},
        {"UTF-8, no 8BITMIME", DraftOf("\xC3\xA9t\xC3\xA9", kUtf8Text, "Zo\xC3\xAB"), false, "utf-8",
         "quoted-printable", kUtf8Text + "\n", "\xC3\xA9t\xC3\xA9", "Zo\xC3\xAB"},
        {"Latin-1, 8BITMIME", DraftOf("Gr\xFC\xDF" "e", kLatin1Text, "J\xFCrgen"), true, "iso-8859-1", "8bit",
         kReadBack, "Gr\xC3\xBC\xC3\x9F" "e", "J\xC3\xBCrgen"},
        {"Latin-1, no 8BITMIME", DraftOf("Gr\xFC\xDF" "e", kLatin1Text, "J\xFCrgen"), false, "iso-8859-1",
         "quoted-printable", kReadBack, "Gr\xC3\xBC\xC3\x9F" "e", "J\xC3\xBCrgen"},
        {"998 octets is a line", DraftOf("Hi", std::string(998, 'a')), false, "utf-8", "7bit", std::string(998, 'a') + "\n", "Hi", ""},
        {"ASCII line too long", DraftOf("Hi", "a\n" + longAscii), true, "utf-8", "quoted-printable", "a\n" + longAscii + "\n", "Hi", ""},
        {"8-bit line too long", DraftOf("Hi", longUtf8), true, "utf-8", "quoted-printable", longUtf8 + "\n", "Hi", ""},
        {"folded subject, lone CRs", DraftOf(longSubject, "one\rtwo\r\n"), false, "utf-8", "7bit", "one\ntwo\n", longSubject, ""},
        {"line breaks in the subject", DraftOf("two\r\nlines", "x"), false, "utf-8", "7bit", "x\n", "twolines", ""},
    };
    for (const Case& c : cases) {
        // The flag stands for the server's 8BITMIME. It is a permission and no command: the row
        // with the long 8-bit line has it set and still expects quoted-printable.
        const mime::ComposedMessage composed = mime::Compose(c.draft, c.eightBitAllowed);
        const json read = CheckWithPython(composed.text);
        ExpectWellFormed(read, composed, c.label);
        EXPECT_EQ(read["content_type"], "text/plain") << c.label;
        EXPECT_EQ(read["text_part"]["charset"], c.charset) << c.label;
        EXPECT_EQ(read["text_part"]["encoding"], c.encoding) << c.label;
        EXPECT_EQ(read["text_part"]["text"], c.text) << c.label;
        EXPECT_EQ(read["subject"], c.subject) << c.label;
        EXPECT_EQ(read["from"], json::array({{{"name", c.name}, {"address", kSender}}})) << c.label;
        // The composer's own flag must agree with the encoding that it wrote, since the sender
        // needs it to decide on BODY=8BITMIME.
        EXPECT_EQ(composed.eightBit, std::string(c.encoding) == "8bit") << c.label;
        EXPECT_EQ(read["eight_bit"], composed.eightBit) << c.label << ": only an 8bit text has bytes over 127";
    }
}

// Checks names, types and contents of attachments, once with 8bit allowed and once without. Only
// the text part may change between the two; the files are base64 both times.
TEST(ComposeMessage, AttachmentsGoInBase64ByteForByteWithTheirTypes) {
    std::string everyByte;
    // All 256 byte values, among them NUL, bare CR and LF and the bytes over 127, which a transfer
    // as text could alter.
    for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
    mime::Draft draft = DraftOf("Files", kUtf8Text);
    // The entries cover a type found from the file extension, in capitals as well, a type given by
    // the caller that must be kept, and a file with neither name nor type, which falls back to
    // application/octet-stream.
    draft.attachments = {
        {"R\xC3\xA9sum\xC3\xA9 of a name long enough to be split over several parameter lines.pdf", "", everyByte},
        {"notes.TXT", "", ".line\r\nbare\rcr\n"},
        {"data.bin", "application/x-custom", std::string(5000, '\0')},
        {"", "", "nameless"},
    };
    for (bool eightBitAllowed : {true, false}) {
        const mime::ComposedMessage composed = mime::Compose(draft, eightBitAllowed);
        const json read = CheckWithPython(composed.text);
        ExpectWellFormed(read, composed, "attachments");
        EXPECT_EQ(read["content_type"], "multipart/mixed");
        EXPECT_EQ(read["text_part"]["text"], kUtf8Text + "\n");
        EXPECT_EQ(read["text_part"]["encoding"], eightBitAllowed ? "8bit" : "quoted-printable");
        const json& files = read["attachments"];
        // An ASSERT, since the loop uses the index of each file for types and draft.attachments
        // too.
        ASSERT_EQ(files.size(), draft.attachments.size()) << files.dump();
        const char* types[] = {"application/pdf", "text/plain", "application/x-custom", "application/octet-stream"};
        for (std::size_t i = 0; i < files.size(); ++i) {
            const Attachment& file = draft.attachments[i];
            // A nameless attachment must have no filename at all, which Python reports as null,
            // and not an empty one.
            EXPECT_EQ(files[i]["filename"], file.fileName.empty() ? json(nullptr) : json(file.fileName)) << i;
            EXPECT_EQ(files[i]["content_type"], types[i]) << i;
            EXPECT_EQ(files[i]["encoding"], "base64") << i;
            EXPECT_EQ(files[i]["size"], file.bytes.size()) << i;
            // Size and digest are those of the decoded content, so a changed line end or a lost
            // NUL would show here.
            EXPECT_EQ(files[i]["sha256"], Sha256Hex(file.bytes)) << i;
        }
    }
}

// Two ids for one address must differ in their first 32 characters, the random part, and the
// domain is put in lower case.
TEST(ComposeMessage, MessageIdsAreRandomAndNameTheSendersDomain) {
    const std::string first = mime::NewMessageId("alice@Example.COM"), second = mime::NewMessageId("alice@example.com");
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}@example\\.com"))) << first;
    EXPECT_NE(first.substr(0, 32), second.substr(0, 32));
    // None of these addresses gives a usable domain: it is absent, empty, an address literal,
    // broken by a blank or begins with a dot. The id then names localhost.invalid instead.
    for (const char* address : {"no-at-sign", "alice@", "alice@[192.0.2.1]", "alice@exa mple.com", "a@.example"})
        EXPECT_TRUE(std::regex_match(mime::NewMessageId(address), std::regex("[0-9a-f]{32}@localhost\\.invalid")))
            << address;
}

// ---- On the wire ------------------------------------------------------------------------------

// An EHLO conversation with the extensions given; MAIL FROM is answered whatever it says.
Script ExtendedServer(const std::string& extensions, bool chunking = false) {
    const std::string host = "mail.example.com";
    // The extensions must be whole lines of the form "250-NAME" with CR LF, because they stand in
    // the middle of a multi-line reply that "250 HELP" ends.
    Script script{Script::Connect::accept,
                  {{"", {"220 " + host + " ESMTP\r\n"}},
                   {"EHLO " + host, {"250-" + host + "\r\n" + extensions + "250 HELP\r\n"}},
                   {"MAIL FROM", {"250 2.1.0 Ok\r\n"}},
                   {std::string("RCPT TO:<") + kRecipient + ">", {"250 2.1.5 Ok\r\n"}},
                   {"DATA", {"354 go ahead\r\n"}},
                   {".", {"250 2.0.0 Ok: queued\r\n"}},
                   {"QUIT", {"221 2.0.0 Bye\r\n"}, ScriptStep::Then::close}}};
    // Step 2 is MAIL FROM. Its line may carry BODY=8BITMIME or not, and the tests check that
    // afterwards in what was sent.
    script.steps[2].afterAnyLine = true;
    if (chunking) {
        // BDAT takes the place of DATA at index 4, and the step for the final "." at index 5 is
        // erased, because a chunk has no end mark. The line names a length that this script cannot
        // know, so it is accepted whatever it says.
        script.steps[4] = {"BDAT", {"250 2.0.0 Ok: queued\r\n"}};
        script.steps[4].afterAnyLine = true;
        script.steps.erase(script.steps.begin() + 5);
    }
    return script;
}

// What one send left behind, cut into the parts that the tests compare. A part that cannot be
// found in the sent bytes is empty.
struct Wire {
    SendOutcome outcome;
    std::string sent;
    std::string mailFrom;  // the MAIL FROM line
    std::string message;   // as the server stores it: the data unstuffed, or the chunk
};

// Finds the first occurrence anywhere in the bytes, not just at the start of a line, and returns
// it up to its CR LF, which is left out.
std::string LineStarting(const std::string& sent, const std::string& start) {
    const std::size_t at = sent.find(start);
    if (at == std::string::npos) return {};
    return sent.substr(at, sent.find("\r\n", at) - at);
}

// The text between DATA's line and the final ".", with the dots DATA adds taken off.
std::string Unstuffed(const std::string& sent) {
    // The first DATA and the last lone dot are taken, so that the like inside the message does not
    // cut it short.
    const std::size_t begin = sent.find("DATA\r\n");
    const std::size_t end = sent.rfind("\r\n.\r\n");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    // The 6 skips "DATA" and its CR LF, and the 2 keeps the CR LF of the last line. For
    // "DATA\r\nHi\r\n.\r\n" begin is 0 and end is 8, so 4 characters are taken: "Hi\r\n".
    std::string data = sent.substr(begin + 6, end + 2 - begin - 6), out;
    for (std::size_t at = 0; at < data.size();) {
        std::size_t next = data.find("\r\n", at);
        next = next == std::string::npos ? data.size() : next + 2;
        std::string line = data.substr(at, next - at);
        // Just one dot comes off: "..a line" becomes ".a line", as the text had it.
        if (line.starts_with(".")) line.erase(0, 1);
        out += line;
        at = next;
    }
    return out;
}

std::string Chunk(const std::string& sent) {
    const std::string command = LineStarting(sent, "BDAT ");
    if (command.empty()) return {};
    // The number begins after the 5 characters of "BDAT ", and stoul stops at the first character
    // that is no digit, so words after the length do no harm.
    const std::size_t length = std::stoul(command.substr(5));
    // The 2 skips the CR LF of the command line; from there the chunk is exactly as long as
    // announced.
    return sent.substr(sent.find(command) + command.size() + 2, length);
}

// Holds one whole conversation with composing switched on and returns its outcome and bytes. The
// flag ehlo must fit the script, as it decides whether the control opens with EHLO or HELO, and a
// script for BDAT needs chunking other than off, which also selects how the message is cut out.
Wire SendComposed(const Script& script, bool ehlo, std::string text, Chunking chunking = Chunking::off) {
    Options options;
    options.internetMessage = true;
    options.fromName = "Alice";
    options.insecureAllowAuthWithoutTls = ehlo;  // an EHLO conversation, with no password to give
    options.chunking = chunking;
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->sendSubject = "Hello";
    ctl->sendMessage = std::move(text);
    ctl.network->AddServer(script);
    ctl->SendMail();
    // An EXPECT and not an ASSERT, because ASSERT can only be used in a function that returns
    // void.
    EXPECT_TRUE(ctl.RunUntilIdle(3s));
    const std::string sent = ctl.network->Sent();
    return {ctl->LastSendOutcome(), sent, LineStarting(sent, "MAIL FROM"),
            chunking == Chunking::off ? Unstuffed(sent) : Chunk(sent)};
}

// BODY=8BITMIME exactly where the text goes as 8bit: after EHLO, where the reply listed 8BITMIME
// and the text is not ASCII. A HELO conversation knows nothing of the server: quoted-printable.
TEST(ComposedSend, EightBitOnlyWhereEhloListed8BitMimeAndTheTextNeedsIt) {
    const std::string mailFrom = std::string("MAIL FROM:<") + kSender + ">";
    Script helo = AcceptingServer();
    // The reply to HELO names 8BITMIME as well, to show that the control does not take extensions
    // from it.
    helo.steps[1].reply = {"250-mail.example.com\r\n250 8BITMIME\r\n"};
    struct Case {
        const char* label;
        Script script;
        bool ehlo;
        std::string text;
        std::string mailFrom;
        const char* encoding;
    } cases[] = {
        {"EHLO, 8BITMIME, UTF-8", ExtendedServer("250-8BITMIME\r\n"), true, kUtf8Text, mailFrom + " BODY=8BITMIME", "8bit"},
        {"EHLO, 8BITMIME, ASCII", ExtendedServer("250-8BITMIME\r\n"), true, "plain\n.dot", mailFrom, "7bit"},
        {"EHLO without 8BITMIME", ExtendedServer("250-PIPELINING\r\n"), true, kUtf8Text, mailFrom, "quoted-printable"},
        {"HELO", helo, false, kUtf8Text, mailFrom, "quoted-printable"},
    };
    for (const Case& c : cases) {
        const Wire wire = SendComposed(c.script, c.ehlo, c.text);
        // Stops at the first failed send, since without a message there is nothing for Python to
        // read.
        ASSERT_TRUE(wire.outcome.Sent()) << c.label << ": " << wire.outcome.message;
        EXPECT_EQ(wire.mailFrom, c.mailFrom) << c.label;
        const json read = CheckWithPython(wire.message);
        EXPECT_EQ(read["problems"], json::array()) << c.label;
        EXPECT_EQ(read["text_part"]["encoding"], c.encoding) << c.label;
        EXPECT_EQ(read["text_part"]["text"], c.text + "\n") << c.label;
        EXPECT_EQ(read["from"], json::array({{{"name", "Alice"}, {"address", kSender}}})) << c.label;
        EXPECT_EQ(read["message_id"], "<" + wire.outcome.messageId + ">") << c.label;
        // A line of the text that begins with "." went out with one more.
        if (std::string(c.encoding) != "quoted-printable") {
            // The two patterns belong to the two texts of the table, kUtf8Text and "plain\n.dot".
            // Quoted-printable is left out because it may encode the dot and then needs no
            // stuffing.
            EXPECT_TRUE(wire.sent.find("\r\n..a line with a dot\r\n") != std::string::npos ||
                        wire.sent.find("\r\n..dot\r\n") != std::string::npos)
                << c.label << "\n" << wire.sent;
        }
    }
}

// With BDAT the composed text goes as it is, its length said up front, 8-bit where listed.
TEST(ComposedSend, ChunkedTheComposedTextGoesUnstuffed) {
    const Wire wire = SendComposed(ExtendedServer("250-8BITMIME\r\n250-CHUNKING\r\n", true), true, kUtf8Text,
                                   Chunking::automatic);
    ASSERT_TRUE(wire.outcome.Sent()) << wire.outcome.message;
    EXPECT_EQ(wire.mailFrom, std::string("MAIL FROM:<") + kSender + "> BODY=8BITMIME");
    // The text has a line that begins with one dot, so two dots after a line end would mean that
    // DATA's stuffing was applied to the chunk.
    EXPECT_EQ(wire.sent.find("\r\n.."), std::string::npos) << wire.sent;
    // QUIT follows the chunk directly: there is no final "." line, and the announced length covers
    // the whole message.
    EXPECT_TRUE(wire.sent.ends_with(wire.message + "QUIT\r\n")) << "the chunk is all the text: " << wire.sent;
    EXPECT_EQ(wire.outcome.sentMessage, wire.message) << "the message sent is the chunk";
    const json read = CheckWithPython(wire.message);
    EXPECT_EQ(read["problems"], json::array());
    EXPECT_EQ(read["text_part"]["text"], kUtf8Text + "\n");
    EXPECT_EQ(read["message_id"], "<" + wire.outcome.messageId + ">");
}

// Without the option nothing changes: the Subject line and the text, no Message-ID.
TEST(ComposedSend, TheBareMessageStaysTheDefault) {
    ScriptedControl ctl;
    ctl.network->AddServer(AcceptingServer());
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->sendSubject = "Hello";
    ctl->sendMessage = kUtf8Text;
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_TRUE(ctl->LastSendOutcome().Sent());
    EXPECT_EQ(ctl->LastSendOutcome().messageId, "");
    // The text follows the Subject line at once, with no blank line and no other field between
    // them, and its UTF-8 bytes go out as they are.
    EXPECT_NE(ctl.network->Sent().find("DATA\r\nSubject: Hello\r\nGr\xC3\xBC"), std::string::npos);
}

// A refused recipient fails the send; the outcome still names the Message-ID composed for it, and
// a later send that never starts names none.
TEST(ComposedSend, AFailedSendKeepsItsMessageIdAndTheNextRefusalHasNone) {
    Script script = ExtendedServer("250-8BITMIME\r\n");
    // Step 3 is RCPT TO. After its refusal the control goes straight to QUIT, so the steps at
    // index 4 and 5, DATA and the final ".", are taken out.
    script.steps[3].reply = {"550 5.1.1 no such user\r\n"};
    script.steps.erase(script.steps.begin() + 4, script.steps.begin() + 6);
    Options options;
    options.internetMessage = true;
    options.insecureAllowAuthWithoutTls = true;
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl.network->AddServer(script);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_EQ(ctl->LastSendOutcome().code, Errc::server_refused);
    EXPECT_TRUE(std::regex_match(ctl->LastSendOutcome().messageId, std::regex("[0-9a-f]{32}@example\\.com")));

    // The same control is used again, so that an id left over from the failed send would show. An
    // empty recipient makes the send fail before any conversation, and thus before an id is
    // composed.
    ctl->RemoteEmailAddress = "";
    ctl->SendMail();
    EXPECT_EQ(ctl->LastSendOutcome().state, SendOutcome::State::failed);
    EXPECT_EQ(ctl->LastSendOutcome().messageId, "");
}

// GMime is loaded before the connection of a send that composes, not between HELO and MAIL FROM
// (where the server waited on it); a bare send does not load it. In a process of its own, so that
// no earlier test has loaded GMime.
TEST(ComposedSend, GMimeIsLoadedBeforeTheConnectionWhereTheMessageIsComposed) {
#if defined(TESSALINE_LAZY_LINKED_AT_START)
    GTEST_SKIP() << "this build links the libraries at start (the sanitizers' leak check needs it)";
#else
    // In this style the child process runs the test binary afresh instead of going on from a fork,
    // so it does not inherit libraries that earlier tests loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto loaded = [] {
        // With RTLD_NOLOAD dlopen gives a handle only if the library is already in the process, so
        // asking does not load it. A handle counts as a reference, which dlclose gives back.
        void* handle = dlopen(lazy::kGMimeSoname, RTLD_NOW | RTLD_NOLOAD);
        if (handle) dlclose(handle);
        return handle != nullptr;
    };
    // The bare send must come first, because GMime would still be loaded after a composed one. The
    // child reports on stderr, and the parent matches that text and the exit code.
    EXPECT_EXIT(
        {
            for (const bool compose : {false, true}) {
                Options options;
                options.internetMessage = compose;
                ScriptedControl ctl(2s, options);
                ctl->LocalEmailAddress = kSender;
                ctl->RemoteEmailAddress = kRecipient;
                ctl.network->AddServer(AcceptingServer());
                ctl->SendMail();
                // Printed after SendMail returns and before the event loop runs. With 0 bytes
                // sent, the line shows that GMime was loaded before the conversation began.
                std::fprintf(stderr, "%s: %zu bytes sent, GMime %s; ", compose ? "composed" : "bare",
                             ctl.network->Sent().size(), loaded() ? "loaded" : "absent");
                const bool idle = ctl.RunUntilIdle(3s);
                // Ends the line begun above, so each pass gives one line, and shows that the send
                // also went through.
                std::fprintf(stderr, "%s\n", idle && ctl->LastSendOutcome().Sent() ? "sent" : "not sent");
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "bare: 0 bytes sent, GMime absent; sent\ncomposed: 0 bytes sent, GMime loaded; sent\n");
#endif
}

}  // namespace
}  // namespace tessaline::testing
