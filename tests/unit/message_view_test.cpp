// The decoded view of received messages. Each message of the table is read twice from the same
// bytes: by MessageView and by Python's email package (tests/message_view/python_view.py), and
// the two readings must agree field by field. Then the forms a message arrives in (LF lines, a
// dot-stuffed TOP reply), the HTML layout, the choice of body and files, the charsets that go
// wrong, hostile input and threads.

#include <tessaline/message_view.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/base64.hpp"
#include "tests/support/python_reader.hpp"

namespace tessaline {
// Readable failures: gtest prints a struct as bytes otherwise.
void PrintTo(const Mailbox& mailbox, std::ostream* out) { *out << '"' << mailbox.name << "\" <" << mailbox.address << '>'; }
}  // namespace tessaline

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using nlohmann::json;
using tessaline::Mailbox;
using tessaline::MessageView;

// The message with CR LF line ends, as a server holds it.
std::string Crlf(std::string_view lf) {
    // The text must come with bare LF line ends: a CR goes before each LF without a look at what
    // stands there already, so "a\r\n" would become "a\r\r\n". Binary content is therefore put in
    // base64 before it comes here.
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// bytes in base64, 76 characters a line, as a MIME body carries them.
std::string Base64Lines(std::string_view bytes) {
    // The bytes are encoded as one run and cut afterwards. 76 characters carry 57 bytes, so a cut
    // never splits a group of four characters. The lines end with LF because callers pass the
    // finished message through Crlf.
    std::string encoded = tessaline::text::Base64(bytes), out;
    // substr stops at the end of the string, so the last line may be shorter and needs no case of
    // its own.
    for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\n";
    return out;
}

// Looks for a piece rather than a whole message, so a test names the part that matters and the
// rest of the wording may change. With no problems at all the answer is false, whatever the piece.
bool HasProblem(const MessageView& view, std::string_view piece) {
    for (const auto& problem : view.problems)
        if (problem.find(piece) != std::string::npos) return true;
    return false;
}

// The view as the CLI reads a message it shows: no attachment bytes, no copy of the message.
tessaline::ViewOptions ViewOptionsForShowing() {
    // The two switches that are off here are what the light view tests rely on: attachments with a
    // size but empty bytes, and an empty raw.
    tessaline::ViewOptions light;
    light.attachmentBytes = false;
    light.keepRaw = false;
    return light;
}

// One line for each entry, and "" for an empty list. Comparing the result with "" therefore checks
// that there are no problems and, when it fails, prints all of them.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// ---- What Python's email package reads ------------------------------------------------------

json ReadWithPython(const std::string& message) { return tessaline::testing::ReadWithPythonScript(TESSALINE_PYTHON_VIEW, message); }

// Python's None arrives as a JSON null, which get<std::string>() would refuse with an exception.
// The fallback turns a missing field into the empty string that the view gives for it.
std::string StringOr(const json& value, std::string fallback = "") {
    return value.is_null() ? fallback : value.get<std::string>();
}

// The order of the list is kept, since the tests compare whole vectors. Both keys must be there in
// each entry: operator[] on a constant json does not add a missing one.
std::vector<Mailbox> MailboxesOf(const json& list) {
    std::vector<Mailbox> out;
    for (const auto& mailbox : list) out.push_back({mailbox["name"], mailbox["address"]});
    return out;
}

// Two digits make one byte: "0aff" gives 0x0A and 0xFF. The condition i + 1 < size drops an odd
// last digit, and std::stoi throws when a pair does not begin with a hex digit.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// What legitimately differs: Python keeps the CR LF of the message in the text, and ends it as
// the part ends; the view's lines end with LF.
std::string Normalised(std::string text) {
    // Both sides of a comparison must go through here. "a\r\nb\r\n\r\n" becomes "a\nb": the CR
    // before an LF goes, then every LF at the end. A CR on its own stays, and so do blank lines
    // within the text; how many line ends close the text is not compared.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// An HTML body's words, whatever the layout: Python's reference reads the words only.
std::string Words(const std::string& text) {
    // Extraction splits at any run of white space, so "One\n\nTwo\t three" becomes "One Two
    // three". The layout that is lost here is checked exactly by the MessageViewHtml tests.
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

// Three outcomes must match: no Date field (null), a field that is no date (its text is kept,
// nothing parsed), and a date. The assertion on has_value() leaves this function alone; the
// calling test goes on with the other fields.
void ExpectDateAsPython(const MessageView& view, const json& date) {
    if (date.is_null()) {
        EXPECT_EQ(view.dateText, "");
        EXPECT_FALSE(view.date.has_value());
        return;
    }
    EXPECT_EQ(view.dateText, date["text"].get<std::string>());
    ASSERT_EQ(view.date.has_value(), date["parsed"].get<bool>()) << view.dateText;
    // Reached without a date when both readers found the text unparsable. They agree then, and
    // there is no value to compare.
    if (!view.date) return;
    // The count is compared with Unix seconds as it stands, so the view's time has to count in
    // seconds. The zone is compared separately, because the same instant can be written with
    // different offsets: 14:07 +0100 and 13:07 +0000 have one count.
    EXPECT_EQ(view.date->time.time_since_epoch().count(), date["unix"].get<long long>()) << view.dateText;
    EXPECT_EQ(view.date->zoneOffset.count(), date["offset_minutes"].get<int>()) << view.dateText;
}

// The script says which kind of body it read. A null body means that the view must show no text
// either, as for a message that ends with its header.
void ExpectBodyAsPython(const MessageView& view, const json& body) {
    if (body.is_null()) {
        EXPECT_EQ(view.text, "");
    } else if (body["kind"] == "html") {
        // The HTML branch takes the view's layout out before comparing; the script's words come
        // joined by single blanks already.
        EXPECT_EQ(Words(view.text), body["words"].get<std::string>());
    } else {
        EXPECT_EQ(Normalised(view.text), Normalised(body["text"]));
    }
}

void ExpectAttachmentsAsPython(const MessageView& view, const json& attachments) {
    // The sizes must agree before the loop, which indexes both lists with one counter. Files are
    // compared by position, so both readers must list them in the order of the message.
    ASSERT_EQ(view.attachments.size(), attachments.size());
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        SCOPED_TRACE("attachment " + std::to_string(i + 1));
        const auto& mine = view.attachments[i];
        // The script sends contents in hex because a JSON string holds text and cannot carry
        // arbitrary bytes.
        std::string bytes = FromHex(attachments[i]["bytes_hex"]);
        EXPECT_EQ(mine.fileName, attachments[i]["file_name"].get<std::string>());
        EXPECT_EQ(mine.contentType, attachments[i]["content_type"].get<std::string>());
        // Size() is checked beside the bytes because it is a value of its own: a light view has
        // the size without the bytes.
        EXPECT_EQ(mine.Size(), bytes.size());
        EXPECT_TRUE(mine.bytes == bytes);  // not printed: binary
    }
}

// ---- The received messages --------------------------------------------------------------------

struct Received {
    // Also the last part of the test's name, so it must be unique in the table and made of
    // characters that GoogleTest accepts there: letters and digits, no blanks or hyphens.
    const char* name;
    std::string message;            // LF lines; read with CR LF lines, as a server holds it
    const char* problem = nullptr;  // a piece of a problem the view reports; none: a clean message
    // Where Python's email package reads no body at all, the text the view shows instead; the
    // view then has no attachments either.
    const char* ownText = nullptr;
};

// New entries belong at the end or at least after the fourth: ParsesAtOnceReadAlike takes entry 3,
// the nested message with three files, by its index. MessagesWithFiles reads the whole table too,
// so each entry also goes through the light view.
std::vector<Received> ReceivedMessages() {
    // The s suffix matters: it takes the length from the literal, while a conversion from const
    // char* would end at the \x00. The bytes above 0x7F would show a content that was treated as
    // text on the way.
    const std::string pdf = "%PDF-1.4\n\x00\x01\x02\xff\xfe binary \x80\x81 end\n"s;
    // The CR and LF inside are contents, not line ends, and base64 keeps Crlf from touching them.
    // With 16 bytes in front and 300 after, the 316 bytes make 424 characters, which is six lines,
    // so the decoder has to join lines.
    const std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s + std::string(300, '\x7f');
    return {
        {"EncodedWordsInBAndQ",
         "From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\n"
         "To: =?iso-8859-1?q?Gr=FC=DFe_aus_K=F6ln?= <koeln@example.de>, \"Doe, Jane\" <jane@example.org>\n"
         "Cc: Team: ann@example.org, =?koi8-r?b?8NLJ18XU?= <bob@example.org>;, carol@example.org\n"
         "Subject: =?utf-8?b?R3LDvMOfZSB2b20gVGVhbSDigJMg?= =?windows-1252?q?=84Zitat=93=20=80?=\n"
         "Date: Tue, 05 Mar 2024 14:07:09 +0100\n"
         "Message-ID: <abc.123@example.de>\n"
         "\n"
         "Hello.\n"},
        {"FoldedHeaders",
         "From: Folded\n Sender <folded@example.com>\n"
         "To: one@example.com,\n\ttwo@example.com\n"
         "Subject: A subject that goes on\n and on over\n\tthree lines\n"
         "Date: Tue, 5 Mar 2024\n 14:07:09 -0800 (PST)\n"
         "Message-ID:\n <folded.1@example.com>\n"
         "\n"
         "Body.\n"},
        {"AlternativeQuotedPrintableIso88591AndHtml",
         "From: a@example.com\nTo: b@example.com\nSubject: Alternative\n"
         "Date: 5 Mar 2024 14:07 GMT\nMIME-Version: 1.0\n"
         "Content-Type: multipart/alternative; boundary=\"alt-1\"\n"
         "\n"
         "--alt-1\n"
         "Content-Type: text/plain; charset=ISO-8859-1\n"
         "Content-Transfer-Encoding: quoted-printable\n"
         "\n"
         "Gr=FC=DFe aus K=F6ln, =BD Tag. A long line that the sender broke with a soft=\n"
         " line break.\n"
         "--alt-1\n"
         "Content-Type: text/html; charset=ISO-8859-1\n"
         "\n"
         "<p>Gr\xfc\xdf" "e aus K\xf6ln</p>\n"
         "--alt-1--\n"},
        {"NestedMixedWithAttachments",
         "From: Shop <orders@shop.example>\nTo: buyer@example.net\nSubject: Your order\n"
         "Date: Wed, 06 Mar 2024 01:02:03 -0000\nMessage-ID: <order-77@shop.example>\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\n"
         "\n"
         "This is a multi-part message in MIME format.\n"
         "--outer\n"
         "Content-Type: multipart/alternative; boundary=\"inner\"\n"
         "\n"
         "--inner\n"
         "Content-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: quoted-printable\n"
         "\n"
         "Thank you for your order =E2=80=93 the invoice is attached.\n"
         "--inner\n"
         "Content-Type: text/html; charset=utf-8\n"
         "\n"
         "<p>Thank you for your order.</p>\n"
         "--inner--\n"
         "--outer\n"
         "Content-Type: application/pdf; name=\"invoice.pdf\"\n"
         "Content-Disposition: attachment; filename=\"invoice.pdf\"\n"
         "Content-Transfer-Encoding: base64\n"
         "\n" +
             Base64Lines(pdf) +
             "--outer\n"
             "Content-Type: text/plain; charset=utf-8\n"
             "Content-Disposition: attachment;\n"
             " filename*0*=utf-8''R%C3%A9sum%C3%A9%20;\n"
             " filename*1*=2024.txt\n"
             "Content-Transfer-Encoding: 8bit\n"
             "\n"
             "R\xc3\xa9sum\xc3\xa9 of the year\n"
             "--outer\n"
             "Content-Type: image/png\n"
             "Content-Transfer-Encoding: base64\n"
             "\n" +
             Base64Lines(png) +
             "--outer--\n"
             "Epilogue.\n"},
        {"QuotedPrintableUtf8",
         "From: a@example.com\nSubject: QP\nDate: Sat, 09 Mar 2024 12:00:00 +0530\n"
         "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: quoted-printable\n"
         "\n"
         "Caf=C3=A9 =E2=82=AC 5, soft=\n"
         "ly joined; an equals sign =3D and a trailing space=20\n"
         "Second line.\n"},
        {"Base64Utf8",
         "From: a@example.com\nSubject: Base64\nDate: Fri, 8 Mar 2024 23:59:59 +0000\n"
         "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\n"
         "\n" +
             Base64Lines("Grüße aus Köln – ein Text in Base64,\nüber zwei Zeilen.\n")},
        {"Windows1252",
         "From: a@example.com\nSubject: Windows\nDate: Thu, 7 Mar 24 09:00:00 EST\n"
         "Content-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: 8bit\n"
         "\n"
         "Preis: 20 \x80 \x96 \x84" "Angebot\x93 \x85 \x89\n"},
        {"Koi8R",
         "From: =?koi8-r?b?8NLJ18XU?= <ivan@example.ru>\nSubject: =?koi8-r?b?8NLJ18XU?=\n"
         "Date: Mon, 4 Mar 2024 08:00:00 +0300\n"
         "Content-Type: text/plain; charset=KOI8-R\nContent-Transfer-Encoding: 8bit\n"
         "\n"
         "\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2! \xb3\xcc\xcb\xc1\n"},
        {"ShiftJisAndIso2022Jp",
         "From: =?shift_jis?b?jlKTY5G+mFk=?= <taro@example.jp>\n"
         "To: =?iso-2022-jp?b?GyRCTmtMWjJWO1IbKEI=?= <hanako@example.jp>\n"
         "Subject: =?shift_jis?b?jI+WvINlg1iDZw==?=\n"
         "Date: Mon, 4 Mar 2024 18:30:00 +0900\n"
         "Content-Type: text/plain; charset=Shift_JIS\nContent-Transfer-Encoding: base64\n"
         "\n"
         "grGC8YLJgr+CzYFBkKKKRYFCCoNlg1iDZ5Z7lbaCxYK3gUIK\n"},
        {"Iso2022JpBody",
         "From: a@example.jp\nSubject: ISO-2022-JP\nDate: Mon, 4 Mar 2024 18:30:00 +0900\n"
         "Content-Type: text/plain; charset=ISO-2022-JP\nContent-Transfer-Encoding: 7bit\n"
         "\n"
         "\x1b$B$*@$OC$K$J$C$F$*$j$^$9!#\x1b(B\n\x1b$BMh=5$N2q5D$K$D$$$F!#\x1b(B\n"},
        {"MissingDate", "From: a@example.com\nSubject: No date\n\nText.\n", "no Date field"},
        {"UnparsableDate", "From: a@example.com\nSubject: Bad date\nDate: foo\n\nText.\n", "is no date"},
        {"ImpossibleDate", "From: a@example.com\nSubject: Bad date\nDate: Mon, 32 Jan 2024 10:00:00 +0100\n\nText.\n",
         "is no date"},
        {"DkimSignatureNamesTheFieldsFirst",
         "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel;\n"
         "\th=Date:From:Subject:To;\n"
         "\tFrom: forged@example.net; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
         "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZQ==\n"
         "Date: Tue, 05 Mar 2024 14:07:09 +0100\n"
         "From: Real Sender <real@example.com>\n"
         "Subject: Signed\n"
         "To: you@example.org\n"
         "\n"
         "From: a line of the body\n"},
        {"XMailFromBeforeFrom",
         "X-MailFrom: bounce@lists.example\nX-Subject: not this\nFrom: Real Sender <real@example.com>\n"
         "Subject: The real subject\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n\nText.\n"},
        {"HeaderOnly", "From: a@example.com\nSubject: Only a header\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n\n"},
        {"HeaderOnlyWithoutEmptyLine",
         "From: a@example.com\nSubject: Only a header\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n"},
        {"RepeatedFields",
         "From: a@example.com\nSubject: =?utf-8?q?the_first_=C3=BC?=\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n"
         "Message-ID: <first@example.com>\nSubject: the second\nDate: Wed, 06 Mar 2024 01:02:03 -0000\n"
         "Message-ID: <second@example.com>\n\nText.\n",
         "appears more than once"},
        {"NoHeaderAtAll", "no header at all, just text\nand a second line\n", "has no header"},
        {"HtmlOnly",
         "From: news@example.com\nSubject: Newsletter\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n"
         "Content-Type: text/html; charset=windows-1252\nContent-Transfer-Encoding: quoted-printable\n"
         "\n"
         "<html><head><meta http-equiv=3D\"Content-Type\" content=3D\"text/html; charset=3Dwindows-1252\">\n"
         "<title>Newsletter title</title><style>p { color: red; }</style></head>\n"
         "<body><h1>Hello &amp; welcome</h1><p>Price: 20 =80 &ndash; <b>today</b>&nbsp;only.</p>\n"
         "<script>var hidden =3D \"not shown\";</script>\n"
         "<ul><li>First</li><li>Second &lt;item&gt;</li></ul>\n"
         "<table><tr><td>Cell A</td><td>Cell B</td></tr></table>\n"
         "<p>Caf&eacute; &#8364; &#x263A;<br>next line</p></body></html>\n"},
        {"MissingBoundary",
         "From: a@example.com\nSubject: Broken\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n"
         "Content-Type: multipart/mixed\n\nThe text of a multipart without boundary.\n",
         "no boundary", "The text of a multipart without boundary.\n"},
        {"CutOffByTop",
         "From: a@example.com\nSubject: Cut\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\n"
         "\n"
         "--b\n"
         "Content-Type: text/plain\n"
         "\n"
         "The first part.\n"
         "--b\n"
         "Content-Type: application/octet-stream; name=\"data.bin\"\n"
         "Content-Transfer-Encoding: base64\n"
         "\n" +
             Base64Lines(std::string(57 * 3, 'x')).substr(0, 77),
         "closing boundary"},
    };
}

// GoogleTest finds this by the type of its argument. Without it a failure would print the
// parameter as raw bytes; the name is enough to find the entry.
void PrintTo(const Received& received, std::ostream* out) { *out << received.name; }

// Carries no state: each entry of the table runs through both TEST_P bodies, and each of them
// parses the message anew.
class ReceivedMessage : public ::testing::TestWithParam<Received> {};

TEST_P(ReceivedMessage, ReadsAsPythonsEmailPackageReadsIt) {
    const Received& received = GetParam();
    // One string serves both readers and the check of raw at the end, so a difference can come
    // from the reading alone and not from how the message was built.
    std::string held = Crlf(received.message);
    MessageView view = MessageView::Parse(held);
    json python = ReadWithPython(held);

    EXPECT_EQ(view.subject, StringOr(python["subject"]));
    auto from = MailboxesOf(python["from"]);
    // The script lists all senders while the view holds one, which must be the first. For a
    // message without a sender the list is empty and the view must hold an empty Mailbox.
    EXPECT_EQ(view.from, from.empty() ? Mailbox{} : from.front());
    EXPECT_EQ(view.to, MailboxesOf(python["to"]));
    EXPECT_EQ(view.cc, MailboxesOf(python["cc"]));
    ExpectDateAsPython(view, python["date"]);
    EXPECT_EQ(view.messageId, StringOr(python["message_id"]));
    // Used where the two readers are meant to differ: for a multipart without a boundary the view
    // still shows the text, while the reference has no body to compare with.
    if (received.ownText) {
        EXPECT_EQ(view.text, received.ownText);
        EXPECT_TRUE(view.attachments.empty());
    } else {
        ExpectBodyAsPython(view, python["body"]);
        ExpectAttachmentsAsPython(view, python["attachments"]);
    }
    EXPECT_EQ(view.raw, held);
    // An entry that names a problem needs that piece among the problems, and others may stand
    // beside it. An entry that names none must be clean for both readers, which also catches a
    // slip in the fixture that the view might have passed over.
    if (received.problem) {
        EXPECT_TRUE(HasProblem(view, received.problem)) << Joined(view.problems);
    } else {
        EXPECT_EQ(Joined(view.problems), "");
        EXPECT_EQ(python["defects"], json::array()) << "the fixture itself is malformed";
    }
}

// The same message with LF line ends reads exactly alike, problems and all.
TEST_P(ReceivedMessage, ReadsAlikeWithLfLines) {
    const Received& received = GetParam();
    // The CR LF reading is the reference here, as the test above compares it with Python.
    // Agreement with it carries that result over to LF messages without running the script again.
    MessageView crlf = MessageView::Parse(Crlf(received.message));
    MessageView lf = MessageView::Parse(received.message);
    // raw is the one field that must differ between the two: it keeps the bytes as they were
    // given, so the LF message gets no CRs added.
    EXPECT_EQ(lf.raw, received.message);
    EXPECT_EQ(lf.from, crlf.from);
    EXPECT_EQ(lf.to, crlf.to);
    EXPECT_EQ(lf.cc, crlf.cc);
    EXPECT_EQ(lf.subject, crlf.subject);
    EXPECT_EQ(lf.date, crlf.date);
    EXPECT_EQ(lf.dateText, crlf.dateText);
    EXPECT_EQ(lf.messageId, crlf.messageId);
    EXPECT_EQ(lf.text, crlf.text);
    ASSERT_EQ(lf.attachments.size(), crlf.attachments.size());
    for (std::size_t i = 0; i < lf.attachments.size(); ++i) {
        EXPECT_EQ(lf.attachments[i].fileName, crlf.attachments[i].fileName);
        // Base64 contents are the same bytes whatever the line ends; 8-bit text keeps its own.
        if (lf.attachments[i].contentType != "text/plain") {
            EXPECT_TRUE(lf.attachments[i].bytes == crlf.attachments[i].bytes) << lf.attachments[i].fileName;
        }
    }
    // The problems are compared as whole lists, so their wording, number and order may not depend
    // on the line ends.
    EXPECT_EQ(lf.problems, crlf.problems);
}

// The generator replaces GoogleTest's running numbers with the entry's name, which gives for
// instance Table/ReceivedMessage.ReadsAlikeWithLfLines/Koi8R and lets a filter pick one message.
INSTANTIATE_TEST_SUITE_P(Table, ReceivedMessage, ::testing::ValuesIn(ReceivedMessages()),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- As the control downloads it ------------------------------------------------------------

// A reply as the server sends it: every line that begins with "." gets one more.
std::string TopReply(std::string_view message) {
    // The octet count is fixed and need not fit the message; the test below expects no problem
    // from it. The message must end with a line end, or the final "." would join its last line
    // instead of standing alone.
    std::string reply = "+OK 512 octets\r\n";
    // Starts as true because the first character of the message begins a line too and its dot must
    // be doubled like any other.
    bool lineStart = true;
    for (char c : message) {
        // Only the first dot of a line is doubled, since lineStart is false again after it:
        // "..two" becomes "...two", and a line "." becomes "..", which can no longer be taken for
        // the end of the reply.
        if (lineStart && c == '.') reply += '.';
        reply += c;
        lineStart = c == '\n';
    }
    return reply + ".\r\n";
}

TEST(MessageViewFromRetrieved, TakesOffTheStatusLineAndTheEndAndRestoresDottedLines) {
    // The dotted lines cover the near misses of the end mark: a dot before text, two dots, a line
    // that is a single dot, and two dots with a blank after them. "last line" shows that the
    // reading goes on past all of them.
    std::string message = Crlf(
        "From: Dot <dot@example.com>\nSubject: Dots\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n\n"
        ".signature line\n..two dots\n.\n.. \nlast line\n");
    std::string reply = TopReply(message);
    // Checks the helper first. If TopReply doubled no dots, the test could pass without the view
    // ever having to restore one.
    ASSERT_NE(reply.find("\r\n..signature line\r\n...two dots\r\n..\r\n"), std::string::npos);

    MessageView view = MessageView::FromRetrieved(reply);
    // raw shows the unpacking on its own, with CR LF still in place; the text below it shows the
    // same lines after the line ends have become LF.
    EXPECT_EQ(view.raw, message);
    EXPECT_EQ(view.text, ".signature line\n..two dots\n.\n.. \nlast line\n");
    EXPECT_EQ(view.from, (Mailbox{"Dot", "dot@example.com"}));
    EXPECT_EQ(view.subject, "Dots");
    EXPECT_EQ(Joined(view.problems), "");
}

TEST(MessageViewFromRetrieved, ReportsWhatIsWrongWithTheReply) {
    const std::string message = "From: a@example.com\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\n\r\nText\r\n";
    // In each case the message is still read as far as the reply holds one: a missing status line
    // or end mark costs nothing of it, and text after the end mark is left out. A refusal has no
    // message, so raw is empty.
    struct Case {
        const char* name;
        std::string reply;
        std::string raw;  // the message the view reads
        const char* problem;
    } cases[] = {
        {"no status line", message + ".\r\n", message, "does not begin with a status line"},
        {"refused", "-ERR no such message\r\n", "", "refused the message: \"-ERR no such message\""},
        {"cut off", "+OK\r\n" + message, message, "not ended by a line \".\""},
        {"text after the end", "+OK\r\n" + message + ".\r\nFrom: next@example.com\r\n", message, "text follows the line"},
        {"LF lines", "+OK\nFrom: a@example.com\n\n..x\n.\n", "From: a@example.com\n\n.x\n", "there is no Date field"},
    };
    // The LF case expects just the problem of its missing Date field. That its end mark was
    // recognised shows in raw, which stops after ".x\n" with the dot restored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageView view = MessageView::FromRetrieved(c.reply);
        EXPECT_EQ(view.raw, c.raw);
        EXPECT_TRUE(HasProblem(view, c.problem)) << Joined(view.problems);
    }
}

// ---- What the view does on its own ------------------------------------------------------------

MessageView HtmlMessage(std::string_view html) {
    // The header has a date and names its charset so that neither adds a problem of its own;
    // BombsAreReadToTheirLimitsAndSaySo and the layout cases can then speak about the HTML alone.
    // The text gets no line end after the HTML.
    return MessageView::Parse("From: a@example.com\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\n"
                              "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                              Crlf(html));
}

TEST(MessageViewHtml, LaysOutBlocksAsAReaderSeesThem) {
    // The rules behind the expected texts: paragraphs, headings and lists stand apart by an empty
    // line, divs and list items by a line end, cells by a tab. White space runs shrink to one
    // blank except in pre. Title, style and script show nothing, and no line end is left at the
    // end.
    struct Case {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>One</p><p>Two</p>", "One\n\nTwo"},
        {"<div>  spaced \n  out  </div><div>next</div>", "spaced out\nnext"},
        {"line<br>break<br><br>gap", "line\nbreak\n\ngap"},
        {"<ul><li>first</li><li>second</li></ul>after", "first\nsecond\n\nafter"},
        {"<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><td>d</td></tr></table>", "a\tb\nc\td"},
        {"<pre>  kept\n    as is</pre>", "  kept\n    as is"},
        {"<h1>Title</h1>text &amp; more &lt;tags&gt;", "Title\n\ntext & more <tags>"},
        {"<head><title>T</title><style>x{}</style></head><body>shown<script>hidden()</script></body>", "shown"},
        {"a&nbsp;&nbsp;b <b>bold</b><i> italic</i>", "a  b bold italic"},
        {"unclosed <p>paragraph <div>and <b>bold", "unclosed\n\nparagraph\n\nand bold"},  // <div> ends the <p>
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        // Compared to the character, because blanks and empty lines are what these cases are
        // about.
        EXPECT_EQ(HtmlMessage(c.html).text, c.text);
    }
}

TEST(MessageViewHtml, AMetaCharsetDoesNotDecodeTheTextAgain) {
    // The part's charset has already been applied when the HTML is parsed. If the meta element
    // were obeyed as well, ü, by then the UTF-8 bytes C3 BC, would be read as two Latin-1
    // characters. The literal is split before the e because a hex escape takes every hex digit
    // that follows it.
    MessageView view = MessageView::Parse(
        "From: a@example.com\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\n"
        "Content-Type: text/html; charset=iso-8859-1\r\n\r\n"
        "<meta charset=\"iso-8859-1\"><p>Gr\xfc\xdf" "e</p>\r\n");
    EXPECT_EQ(view.text, "Grüße");
}

// The body is the first text that is not an attachment, also where an attached text comes
// first; the parts of a multipart/related and an attached message (as one file, its own parts
// not looked into) are the attachments.
TEST(MessageViewParts, PicksTheBodyAndListsEveryFile) {
    // The start parameter names the second part of the related group, so the image before it must
    // not be taken for the root. The attached message has a text/plain part of its own, which must
    // not become the body either.
    MessageView view = MessageView::Parse(Crlf(
        "From: a@example.com\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n"
        "Content-Type: multipart/mixed; boundary=m\n\n"
        "--m\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\nattached notes\n"
        "--m\nContent-Type: multipart/related; boundary=r; start=\"<root@x>\"\n\n"
        "--r\nContent-Type: image/gif\nContent-ID: <logo@x>\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n"
        "--r\nContent-Type: text/html\nContent-ID: <root@x>\n\n<p>The <b>body</b></p>\n"
        "--r--\n"
        "--m\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=forwarded.eml\n\n"
        "Subject: Inner\nContent-Type: text/plain\n\nThe inner text.\n"
        "--m--\n"));
    EXPECT_EQ(view.text, "The body");
    // Three files and no more: the HTML root is the body and is not listed, and the inner text of
    // the attached message does not appear as a fourth.
    ASSERT_EQ(view.attachments.size(), 3u) << view.text;
    EXPECT_EQ(view.attachments[0].fileName, "notes.txt");
    EXPECT_EQ(view.attachments[0].bytes, "attached notes");  // the line end before a boundary is the boundary's
    EXPECT_EQ(view.attachments[1].contentType, "image/gif");
    EXPECT_EQ(view.attachments[1].bytes, "GIF89a");
    EXPECT_EQ(view.attachments[2].fileName, "forwarded.eml");
    EXPECT_EQ(view.attachments[2].contentType, "message/rfc822");
    // Looked for in pieces, so that the test does not fix how the attached message is written out
    // around its header and its text.
    EXPECT_NE(view.attachments[2].bytes.find("Subject: Inner"), std::string::npos) << view.attachments[2].bytes;
    EXPECT_NE(view.attachments[2].bytes.find("The inner text."), std::string::npos) << view.attachments[2].bytes;
    EXPECT_EQ(Joined(view.problems), "");
}

TEST(MessageViewCharsets, ReadsTheBestItCanAndSaysWhatWasWrong) {
    // The rules the cases show: a byte the charset does not allow becomes U+FFFD (EF BF BD) and
    // the text goes on after it. Without a usable charset, valid UTF-8 is read as UTF-8 and other
    // bytes as Windows-1252, where 0x80 is the euro sign and 0x93 a curly quote. Each time a
    // problem tells the reader.
    struct Case {
        const char* name;
        const char* contentType;
        std::string body;
        const char* text;
        const char* problem;
    } cases[] = {
        {"invalid UTF-8", "text/plain; charset=utf-8", "caf\xc3 ok\n", "caf\xef\xbf\xbd ok\n", "not valid UTF-8"},
        {"no charset, UTF-8 bytes", "text/plain", "Gr\xc3\xbc\xc3\x9f" "e\n", "Grüße\n", "names no charset"},
        {"no charset, 8-bit bytes", "text/plain", "Gr\xfc\xdf" "e \x80\n", "Grüße €\n", "names no charset"},
        {"US-ASCII with 8-bit bytes", "text/plain; charset=us-ascii", "\x93quoted\x94\n", "“quoted”\n", "US-ASCII"},
        {"unknown charset", "text/plain; charset=x-made-up", "caf\xe9\n", "café\n", "\"x-made-up\" is unknown"},
        {"byte outside the charset", "text/plain; charset=shift_jis", "ok \x82\n", "ok \xef\xbf\xbd\n", "not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The s after the last piece applies to the whole joined literal and makes it a
        // std::string, which the + with the const char* after it needs.
        MessageView view = MessageView::Parse("From: a@example.com\nDate: Tue, 05 Mar 2024 14:07:09 +0100\n"
                                              "Content-Type: "s + c.contentType + "\n\n" + c.body);
        EXPECT_EQ(view.text, c.text);
        EXPECT_TRUE(HasProblem(view, c.problem)) << Joined(view.problems);
    }
}

// Only CR LF ends a line as LF: a CR alone is kept, also just before a CR LF, and at the very end.
TEST(MessageViewText, CrLfBecomesLfAndALoneCrStays) {
    // In the first case the first CR is followed by another CR and stays, the second is followed
    // by LF and goes, so "a\r\r\n" becomes "a\r\n". The last case shows that a missing line end is
    // not added.
    const struct {
        std::string body;
        std::string text;
    } cases[] = {
        {"a\r\r\nb\rc\r\n", "a\r\nb\rc\n"},
        {"\r\n\r\nx\r", "\n\nx\r"},
        {"no line end", "no line end"},
    };
    for (const auto& c : cases) {
        MessageView view = MessageView::Parse("From: a@example.com\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\n\r\n" + c.body);
        EXPECT_EQ(view.text, c.text) << c.body;
    }
}

TEST(MessageViewInput, HostileInputNeverThrows) {
    // The entry with zero bytes gives its length because a plain conversion would make it empty.
    // The 16 are three zeros, nine characters, two line ends, the zero written last and the
    // literal's own closing zero.
    const std::string hostile[] = {
        "",
        "\r\n\r\n",
        "no header at all, just text",
        "Content-Type: multipart/mixed; boundary=x\n\n--x\n--x\n--x--\n",
        std::string(20000, '=') + ": x\n\nbody",
        "Subject: =?utf-8?q?" + std::string(5000, '=') + "?=\n\n",
        "Content-Type: text/plain; charset=\"" + std::string(3000, 'a') + "\"\n\n\xff\xfe",
        "From: \"unterminated <a@\n\n",
        std::string("\0\0\0From: a@b\n\n\0", 16),
        // A multipart/related whose start names itself.
        "Content-Type: multipart/related; boundary=b; start=\"<x@y>\"\nContent-ID: <x@y>\n\n--b\n\nt\n--b--\n",
    };
    for (const auto& text : hostile) {
        // No try block is needed: GoogleTest reports an exception that leaves the test as a
        // failure.
        MessageView view = MessageView::Parse(text);
        EXPECT_EQ(view.raw, text);
        // Problems quote pieces of the input, such as a charset name of 3,000 characters. The
        // bound of 200 bytes makes sure that a quotation is shortened.
        for (const auto& problem : view.problems) EXPECT_LT(problem.size(), 200u) << problem.substr(0, 200);
        // The same input as a server reply, mostly without a status line. The result is of no
        // interest here; the call has to return.
        MessageView::FromRetrieved(text);
    }
    EXPECT_TRUE(HasProblem(MessageView::Parse(""), "empty"));
}

// A long subject or name is written as several encoded words, the first often padded base64: each
// word comes back, and the blanks between adjacent words go (GMime alone keeps only the first).
TEST(MessageViewHeader, EveryEncodedWordOfALongFieldIsRead) {
    // The blank between the two words of the sender's name is inside the first one, encoded by its
    // final IA==. In the To field it is the "_" of the second word, which stands for a blank in Q
    // encoding, and the two words there have different charsets.
    const MessageView view = MessageView::Parse(
        "From: =?UTF-8?B?0JDQu9C10LrRgdCw0L3QtNGAIA==?=\n =?UTF-8?B?0J/Rg9GI0LrQuNC9?= <a@example.com>\n"
        "To: =?UTF-8?Q?J=C3=B6rg?= =?ISO-8859-1?Q?_M=FCller?= <j@example.com>, b@example.com\n"
        "Subject: =?UTF-8?B?0J/RgNC40LLQtdGCIQ==?= =?UTF-8?B?0JLRgdGC0YDQtdGH?= and =?UTF-8?Q?more?=\n"
        "Date: Tue, 5 Mar 2024 14:07:09 +0100\n\ntext\n");
    // Shows both rules at once: the blank between the first two encoded words is dropped, so "!"
    // touches the next word, while the blanks around the plain word "and" are kept.
    EXPECT_EQ(view.subject, "Привет!Встреч and more");
    EXPECT_EQ(view.from.name, "Александр Пушкин");
    EXPECT_EQ(view.from.address, "a@example.com");
    ASSERT_EQ(view.to.size(), 2u);
    EXPECT_EQ(view.to[0].name, "Jörg Müller");
    EXPECT_EQ(view.to[1].address, "b@example.com");
}

// Bombs: a message of many tiny parts, a header without end, HTML nested past the parser's
// depth. Each is read as far as its limit, and the problems say where the reading stopped;
// nothing of libxml2's reaches standard error.
TEST(MessageViewInput, BombsAreReadToTheirLimitsAndSaySo) {
    // Each round adds a boundary, an empty part header and one line, so the message has 100,000
    // parts at seven bytes each, fifty times the number that the problem names.
    std::string parts = "Content-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < 100000; ++i) parts += "--b\n\nx\n";
    parts += "--b--\n";
    const MessageView manyParts = MessageView::Parse(parts);
    EXPECT_TRUE(HasProblem(manyParts, "more than 2000 part boundaries")) << ::testing::PrintToString(manyParts.problems);
    // Checked as well as the problem, since a problem alone would not show that the list of files
    // stayed short.
    EXPECT_LE(manyParts.attachments.size(), 2000u);

    // Twice as many header lines as the limit. The Subject stands after the limit, and the test
    // makes no claim about whether it is read.
    std::string header;
    for (int i = 0; i < 20000; ++i) header += "X-Field-" + std::to_string(i) + ": v\n";
    const MessageView longHeader = MessageView::Parse(header + "Subject: late\n\ntext\n");
    EXPECT_TRUE(HasProblem(longHeader, "more than 10000 lines")) << ::testing::PrintToString(longHeader.problems);

    // The text inside the innermost div and the text after all the divs are both checked, so that
    // neither the deep part nor what follows it may be lost when the nesting is too much for the
    // parser.
    std::string deep = "<html><body>";
    for (int i = 0; i < 400; ++i) deep += "<div>";
    deep += "deep text";
    for (int i = 0; i < 400; ++i) deep += "</div>";
    deep += "after the deep part</body></html>";
    ::testing::internal::CaptureStderr();
    // Stands alone between the start of the capture and the fetching of the output, so whatever is
    // in printed comes from this parse. Assertions wait until the capture has ended.
    const MessageView nested = HtmlMessage(deep);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    // One line instead of several: once the text is shown without its markup, the ends of the divs
    // no longer break lines and a single blank remains between the two pieces.
    EXPECT_EQ(nested.text, "deep text after the deep part");
    EXPECT_TRUE(HasProblem(nested, "shown without its markup")) << ::testing::PrintToString(nested.problems);
}

// A message whose lines are taken from many: the first part a text that must survive the cut,
// then what the case adds.
std::string MixedMessage(const std::string& parts) {
    // The added parts must begin with "--b\n" and end with a line end, because the closing
    // boundary follows directly and counts as one only at the start of a line.
    return "From: a@example.com\nSubject: hostile\nDate: Tue, 5 Mar 2024 14:07:09 +0100\n"
           "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nthe text before\n" +
           parts + "--b--\n";
}

std::string Repeated(const std::string& piece, int times) {
    std::string out;
    // The callers ask for up to half a million pieces, so the room is taken once instead of
    // growing step by step. times must not be negative: the cast would turn it into a huge size.
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

bool IsValidUtf8(std::string_view text) {
    // Moves on one whole character at a time, so a continuation byte is never looked at as a lead
    // byte unless the text is broken.
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
        // is 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte such as 0x80 fits none of
        // these and gets 0, which marks the text as invalid.
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The second half catches a character that is cut off at the end of the text, and it keeps
        // the loop below from reading past the end.
        if (length == 0 || at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
        at += length;
    }
    return true;
}

// Each shape that would make the parser keep far more than the message is read up to a limit,
// which a problem names; what came before the limit is read as ever, and the view stays bounded.
TEST(MessageViewInput, HostileShapesStopAtANamedLimit) {
    // 25,000 lines go past the 20,000 that the parts' headers may have together. The 3,000 bad
    // lines have no colon, so they are no fields, and they are far more than the 100 problems that
    // are listed.
    std::string lines, badLines;
    for (int i = 0; i < 25000; ++i) lines += "X-Filler-" + std::to_string(i) + ": v\n";
    for (int i = 0; i < 3000; ++i) badLines += "no field " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string message;
        const char* problem;  // a piece of the problem that names the limit
        std::string text;     // the text read before it
    };
    // Where the limit strikes inside a part, the text before it is expected; where it strikes in
    // the message's own header, none is. Half a million encoded words of 17 bytes are 8.5 million
    // bytes. The 600 nested messages pass 1,024 levels because each counts for more than one.
    const std::vector<Case> cases = {
        {"a part's header without end", MixedMessage("--b\nContent-Type: text/plain\n" + lines + "\nlate\n"),
         "the parts' headers have more than 20000 lines", "the text before"},
        {"an attached message's header without end",
         MixedMessage("--b\nContent-Type: message/rfc822\n\n" + lines + "\nlate\n"),
         "the parts' headers have more than 20000 lines", "the text before"},
        {"one field of 5 MB", "From: a@example.com\nX-Long: " + std::string(5 << 20, 'x') + "\nSubject: late\n\ntext\n",
         "the header fields take more than 4 MB", ""},
        {"a subject of half a million encoded words",
         "From: a@example.com\nSubject: " + Repeated("=?UTF-8?B?w6lh?= ", 500000) + "\n\ntext\n",
         "the header fields take more than 4 MB", ""},
        {"attached messages nested 600 deep",
         "From: a@example.com\n" + Repeated("Content-Type: message/rfc822\n\n", 600) + "Subject: deepest\n\ntext\n",
         "nested more than 1024 levels deep", ""},
        {"many tiny parts after the text", MixedMessage(Repeated("--b\n\nx\n", 5000)), "more than 2000 part boundaries",
         "the text before"},
        {"thousands of faulty header lines", MixedMessage("--b\nContent-Type: application/octet-stream\n" + badLines + "\nx\n"),
         "there are more problems than the 100 listed", "the text before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageView view = MessageView::Parse(c.message);
        EXPECT_TRUE(HasProblem(view, c.problem)) << Joined(view.problems);
        EXPECT_EQ(view.text, c.text);
        // A cut at a limit must not fall inside a character.
        EXPECT_TRUE(IsValidUtf8(view.text));
        // The 100 listed problems and one more that says there were others.
        EXPECT_LE(view.problems.size(), 101u);
        EXPECT_LE(view.attachments.size(), 2000u);
        std::size_t attached = 0;
        for (const auto& file : view.attachments) attached += file.Size();
        // Holds the view to the size of its input: the contents of all files together may not be
        // larger than the message they came from.
        EXPECT_LE(attached, c.message.size());
        // A message cut at a limit on purpose is not said to have been cut off besides.
        EXPECT_FALSE(HasProblem(view, "may have been cut off")) << Joined(view.problems);
    }
    // The other side of the limit. The first "X-Filler-5000" begins the line after number 4999, so
    // the substring holds exactly 5,000 whole lines, and they must be read without any problem.
    const MessageView fine = MessageView::Parse(MixedMessage("--b\nContent-Type: text/plain\n" +
                                                             lines.substr(0, lines.find("X-Filler-5000")) + "\nlater\n"));
    EXPECT_EQ(Joined(fine.problems), "") << "a part's header of 5,000 lines is within the limit";
}

// Messages with attachments of every kind: the table's, and one with every transfer encoding, an
// empty file, an attached message and a file larger than a piece.
std::vector<std::string> MessagesWithFiles() {
    std::vector<std::string> messages;
    for (const auto& received : ReceivedMessages()) messages.push_back(Crlf(received.message));
    std::string large;
    // Spreads the values 0 to 250 over the file, with zeros, CRs, LFs and bytes above 0x7F among
    // them; i = 1 gives 7919 % 251 = 138. The largest product, 199,999 * 7919, is about 1.58
    // billion and still fits an int, which limits how far the count can be raised.
    for (int i = 0; i < 200000; ++i) large += static_cast<char>((i * 7919) % 251);
    // Must stay the last message, since two tests below take it with back() and address its files
    // by number: large.bin is 0, qp.csv 1, uu.bin 2, empty.bin 3 and the attached message 4. The
    // first part is the body and has no number.
    messages.push_back(Crlf(
        "From: a@example.com\nContent-Type: multipart/mixed; boundary=m\n\n"
        "--m\nContent-Type: text/plain\n\nthe text\n"
        "--m\nContent-Type: application/octet-stream; name=large.bin\nContent-Transfer-Encoding: base64\n\n" +
        Base64Lines(large) +
        "--m\nContent-Type: text/csv; name=qp.csv\nContent-Transfer-Encoding: quoted-printable\n\na=3Db,=\nc\n"
        "--m\nContent-Type: application/octet-stream; name=uu.bin\nContent-Transfer-Encoding: x-uuencode\n\n"
        "begin 644 uu.bin\n#0V%T\n`\nend\n"
        "--m\nContent-Type: application/x-empty; name=empty.bin\n\n"
        "--m\nContent-Type: message/rfc822\n\nSubject: Inner\n\nThe inner text.\n"
        "--m--\n"));
    return messages;
}

// The light view lists the same files as the full one, with their sizes but not their bytes and
// without a copy of the message; each file's bytes, read from the message again whole or in
// pieces, are the full view's.
TEST(MessageViewLight, ListsTheFilesAndReadsTheirBytesOnlyWhenAsked) {
    for (const std::string& message : MessagesWithFiles()) {
        const MessageView full = MessageView::Parse(message);
        // The light view drops contents, not findings: text and problems must equal the full
        // view's, so decoding errors in a file have to be noticed even though its bytes are not
        // kept.
        const MessageView light = MessageView::Parse(message, ViewOptionsForShowing());
        SCOPED_TRACE(full.subject);
        EXPECT_EQ(light.raw, "");
        EXPECT_EQ(light.text, full.text);
        EXPECT_EQ(light.problems, full.problems);
        // Has to hold before the callbacks and the loop below use an index of one view in the
        // other.
        ASSERT_EQ(light.attachments.size(), full.attachments.size());
        std::vector<std::string> pieced;
        std::vector<std::size_t> ends;
        tessaline::AttachmentSink sink;
        // begin opens a new entry, piece adds to the last entry, end records the size. The index
        // must equal the number of files seen so far, which proves that files come in order,
        // without gaps and one at a time. at() throws if there is a file too many.
        sink.begin = [&](std::size_t index, const tessaline::Attachment& file) {
            EXPECT_EQ(index, pieced.size());
            EXPECT_EQ(file.fileName, full.attachments.at(index).fileName);
            pieced.emplace_back();
        };
        sink.piece = [&](std::string_view piece) {
            // Pieces hold at most 65,536 bytes and are never empty. A file without contents
            // therefore gets begin and end with no piece between them.
            EXPECT_LE(piece.size(), 64u * 1024);
            EXPECT_FALSE(piece.empty());
            pieced.back() += piece;
        };
        sink.end = [&](std::size_t index, std::size_t size) {
            // begin has already added this file's entry, hence the + 1.
            EXPECT_EQ(index + 1, pieced.size());
            ends.push_back(size);
        };
        MessageView::ReadAttachments(message, sink);
        ASSERT_EQ(pieced.size(), full.attachments.size());
        for (std::size_t i = 0; i < full.attachments.size(); ++i) {
            const tessaline::Attachment& file = full.attachments[i];
            EXPECT_EQ(light.attachments[i].fileName, file.fileName);
            EXPECT_EQ(light.attachments[i].contentType, file.contentType);
            EXPECT_TRUE(light.attachments[i].bytes.empty());
            // Here Size() cannot come from the bytes, which are empty in the light view; it has to
            // be the decoded size, not the length of the encoded text.
            EXPECT_EQ(light.attachments[i].Size(), file.bytes.size()) << file.fileName;
            EXPECT_EQ(file.Size(), file.bytes.size());
            EXPECT_EQ(ends[i], file.bytes.size());
            EXPECT_TRUE(pieced[i] == file.bytes) << file.fileName;
            // The index is the position in the view's list, so a caller can show the light view
            // first and fetch one file later from the same message.
            const std::optional<std::string> alone = MessageView::AttachmentBytes(message, i);
            ASSERT_TRUE(alone.has_value());
            EXPECT_TRUE(*alone == file.bytes) << file.fileName;
        }
        // One past the last file gives no value at all, which keeps "no such file" apart from an
        // empty file, whose value is "".
        EXPECT_EQ(MessageView::AttachmentBytes(message, full.attachments.size()), std::nullopt);
    }
}

TEST(MessageViewLight, TheLargeFileComesInPiecesAndEveryKindIsDecoded) {
    const std::string message = MessagesWithFiles().back();
    const MessageView light = MessageView::Parse(message, ViewOptionsForShowing());
    ASSERT_EQ(light.attachments.size(), 5u) << Joined(light.problems);
    EXPECT_EQ(light.attachments[0].Size(), 200000u);
    // The soft line break in "a=3Db,=" joins the next line to it, and =3D is the equals sign.
    EXPECT_EQ(MessageView::AttachmentBytes(message, 1), "a=b,c");
    EXPECT_EQ(MessageView::AttachmentBytes(message, 2), "Cat");
    // An empty string, not an empty optional: the file exists and has no contents.
    EXPECT_EQ(MessageView::AttachmentBytes(message, 3), "");
    EXPECT_EQ(light.attachments[3].Size(), 0u);
    // value_or makes a missing file fail the search instead of throwing out of the test.
    EXPECT_NE(MessageView::AttachmentBytes(message, 4).value_or("").find("The inner text."), std::string::npos);
    int pieces = 0;
    tessaline::AttachmentSink counting;
    // begin and end stay unset, so the reading must pass over callbacks that a sink does not have.
    // The pieces of all files are counted together; three full ones hold 196,608 bytes, so the
    // large file alone needs a fourth.
    counting.piece = [&pieces](std::string_view) { ++pieces; };
    MessageView::ReadAttachments(message, counting);
    EXPECT_GE(pieces, 4) << "200,000 bytes are more than three pieces of 64 KB";
}

// A sink that throws ends the reading; the exception comes out whole, and nothing is left behind
// (the sanitizer build sees any leak).
TEST(MessageViewLight, WhatTheSinkThrowsEndsTheReading) {
    const std::string message = MessagesWithFiles().back();
    int begun = 0;
    tessaline::AttachmentSink failing;
    // Counts how far the reading got. The exception comes with the first piece of the first file,
    // so begin must have run once and no later file may have been started.
    failing.begin = [&begun](std::size_t, const tessaline::Attachment&) { ++begun; };
    failing.piece = [](std::string_view) { throw std::runtime_error("disk full"); };
    EXPECT_THROW(MessageView::ReadAttachments(message, failing), std::runtime_error);
    EXPECT_EQ(begun, 1);
    // Without any file the sink is not called for a piece. The same throwing sink proves it: a
    // single piece would end the test with an exception.
    for (std::string_view nothing : {""sv, "  \r\n"sv, "no header at all"sv}) {
        EXPECT_EQ(MessageView::AttachmentBytes(nothing, 0), std::nullopt);
        MessageView::ReadAttachments(nothing, failing);
    }
}

// A text past ViewOptions::mostTextBytes is cut after the last whole line within the limit, in
// whatever transfer encoding it came; a problem says so. Without the option all of it is read.
TEST(MessageViewLight, ALongTextIsCutAfterALineWithinTheLimit) {
    std::string text;
    // The number in each line makes lines distinct, so the comparison with the start of the text
    // would show a line lost or moved. The two-byte characters make bytes and characters differ,
    // and the limit counts bytes.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the long text, G\xC3\xBC\xC3\x9F" "e\n";
    const std::string header =
        "From: a@example.com\nDate: Tue, 5 Mar 2024 14:07:09 +0100\nContent-Type: text/plain; charset=utf-8\n";
    // In the first message Crlf adds a CR to each line of the text; in the second the text is
    // encoded before that and holds bare LFs once decoded.
    for (const std::string& message : {header + "\n" + text, header + "Content-Transfer-Encoding: base64\n\n" + Base64Lines(text)}) {
        tessaline::ViewOptions cut;
        cut.mostTextBytes = 50000;
        const MessageView shown = MessageView::Parse(Crlf(message), cut);
        ASSERT_LE(shown.text.size(), 50000u);
        // With their CRs, 1,419 lines take 49,974 bytes and the next would pass the limit; without
        // the CRs they are 48,555 bytes. The base64 text has none to count and comes closer to
        // 50,000. The bound also shows that no more than needed is cut.
        EXPECT_GT(shown.text.size(), 47000u) << "the limit counts the CR of each line as it came";
        // What is shown must be the beginning of the text, unchanged, not just something short
        // enough.
        EXPECT_EQ(text.substr(0, shown.text.size()), shown.text);
        EXPECT_EQ(shown.text.back(), '\n');
        EXPECT_TRUE(HasProblem(shown, "the text is longer than 50000 bytes")) << Joined(shown.problems);
        // The same message without the option, to show that the cut comes from the option and not
        // from the message.
        EXPECT_EQ(MessageView::Parse(Crlf(message)).text, text);
    }
    tessaline::ViewOptions roomy;
    roomy.mostTextBytes = text.size() + 2000;  // with room for the CR of each line
    EXPECT_EQ(Joined(MessageView::Parse(Crlf(header + "\n" + text), roomy).problems), "");
}

// Parses on several threads at once read what one thread reads: each parse has its own parser
// and options, and GMime is set up once, by whichever thread comes first.
TEST(MessageViewThreads, ParsesAtOnceReadAlike) {
    // The message with nested multiparts and three files, so that each parse uses both transfer
    // encodings, charsets and binary contents.
    const std::string message = Crlf(ReceivedMessages()[3].message);
    const MessageView alone = MessageView::Parse(message);
    std::vector<std::thread> threads;
    // One element for each thread, and no thread writes another's, so no lock is needed. The
    // elements are int, each an object of its own; in a std::vector<bool> neighbours would share
    // memory.
    std::vector<int> alike(4, 0);
    for (std::size_t t = 0; t < alike.size(); ++t)
        threads.emplace_back([&, t] {
            // Fifty rounds make it likely that the parses overlap, even if the threads do not
            // start together.
            for (int i = 0; i < 50; ++i) {
                MessageView view = MessageView::Parse(message);
                // Adds 1 for a reading that is equal in every point. The number of files is
                // compared before back() is used, and alone has files, so back() is not called on
                // an empty list.
                alike[t] += view.text == alone.text && view.attachments.size() == alone.attachments.size() &&
                            view.attachments.back().bytes == alone.attachments.back().bytes &&
                            view.problems == alone.problems;
            }
        });
    // The joins come before the check because they make the counts of all threads visible here.
    // The threads also hold references to message and alone, which must outlive them.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(alike, std::vector<int>(4, 50));
}

}  // namespace
