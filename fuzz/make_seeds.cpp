// Writes the starting inputs of the fuzz targets: for the conversations, the scripts of the test
// servers (the transcript tests and the hostile-server tests) in the fuzz input's form; for the
// parsers, a few inputs of the kind each one reads in use. Run from the source folder:
// fuzz_make_seeds fuzz/corpus [TARGET...] (all targets where none is named).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "fuzz/server_input.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::fuzzing {
namespace {

namespace fs = std::filesystem;
using testing::MailText;
using testing::TopReply;

// The script in the fuzz input's form: each step answers the next line the client sends.
std::string Encode(const net::Script& script, std::uint8_t settings, int piecesEach = 0) {
    // The settings byte comes first and the replies follow in step order. Only a step's reply and
    // its ending are written, never the client line it expects, so seeds below may leave that line
    // empty.
    std::string out(1, static_cast<char>(settings));
    for (const net::ScriptStep& step : script.steps) {
        std::string bytes;
        for (const std::string& piece : step.reply) bytes += piece;
        // The ending as a number: 1 closes the connection after the reply, 2 resets it, 0 leaves
        // it open.
        const int then = step.then == net::ScriptStep::Then::close ? 1 : step.then == net::ScriptStep::Then::reset ? 2 : 0;
        // The pieces of a reply were joined above, so only their number is kept, not where the
        // script cut them. A piecesEach above 0 replaces that number for every step.
        const int pieces = piecesEach > 0 ? piecesEach : static_cast<int>(step.reply.size());
        out += EncodeReply(bytes, pieces, false, then);
    }
    return out;
}

// Binary mode keeps CR LF, lone LF and NUL bytes as given on every platform. A file of the same
// name is replaced, so names must differ within one target's folder.
void Write(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Most seeds are the two-message conversation with one thing changed. Its steps, by index: 0
// greeting, 3 STAT, 4 and 5 TOP for messages 1 and 2, 7 and 8 their DELE, 9 QUIT. The indexes used
// below depend on that order.
void Pop3Seeds(const fs::path& dir) {
    const testing::Pop3Mailbox box{{MailText(1), MailText(2)}, true};
    Write(dir, "delete-two", Encode(testing::Pop3Server(box), 1));
    // The same conversation with each reply in 8 pieces, so that line ends and terminators can
    // fall across two reads.
    Write(dir, "delete-two-cut", Encode(testing::Pop3Server(box), 1, 8));
    Write(dir, "keep-two", Encode(testing::Pop3Server({{MailText(1), MailText(2)}, false}), 0));
    Write(dir, "empty", Encode(testing::Pop3Server({{}, false}), 1));
    // Pipelined (settings bits 1-2: 2 on), and pipelined once CAPA lists it (1 automatic).
    Write(dir, "delete-two-pipelined", Encode(testing::Pop3Server(box), 1 | (2 << 1)));
    net::Script capa = testing::Pop3Server(box);
    // CAPA goes in after the greeting and before the login, which moves every later step one place
    // on.
    capa.steps.insert(capa.steps.begin() + 1, {"CAPA", {"+OK Capability list follows\r\nUSER\r\nPIPELINING\r\n.\r\n"}});
    Write(dir, "delete-two-capa", Encode(capa, 1 | (1 << 1)));
    // Each call starts from a fresh script and replaces the whole reply of one step by a single
    // piece. The steps after it stay, so a client that carries on still finds answers.
    auto mangled = [&](const char* name, std::size_t step, std::string reply) {
        net::Script script = testing::Pop3Server(box);
        script.steps[step].reply = {std::move(reply)};
        Write(dir, name, Encode(script, 1));
    };
    // The first lone dot ends the TOP reply early, so the rest of the message arrives where the
    // next reply is expected.
    mangled("lone-dot", 4, "+OK\r\nSubject: a\r\n\r\nline\r\n.\r\nrest of 1\r\n.\r\n");
    mangled("lower-case-err", 5, "-err no such message\r\n");
    mangled("stat-negative", 3, "+OK -5 0\r\n");
    // A reply that is neither +OK nor -ERR, given to the first DELE.
    mangled("dele-garbage", 7, "hello there\r\n");
    // A POP3 server removes the marked messages only at QUIT, so this refusal comes after both
    // DELE commands were accepted.
    mangled("quit-refused", 9, "-ERR could not delete\r\n");
    // The text handed to MailText is 510 bare LFs and one CR LF, 512 bytes of nothing but line
    // ends.
    mangled("cut-by-top", 4, TopReply(MailText(1, std::string(510, '\n') + "\r\n")));
    // RETR (settings bit 3) and new messages only (bit 4; the target knows the id "b").
    Write(dir, "retr-delete-two", Encode(testing::Pop3Server(box), 1 | 8));
    net::Script uidl = testing::Pop3Server(box);
    // UIDL follows STAT, at index 4. TOP 1 and TOP 2 move to 5 and 6, and DELE 2 moves from 8 to
    // 9.
    uidl.steps.insert(uidl.steps.begin() + 4, {"UIDL", {"+OK\r\n1 a\r\n2 b\r\n.\r\n"}});
    uidl.steps.erase(uidl.steps.begin() + 6);                          // no TOP 2: message 2 is known
    // DELE 2 stood at 9 until the erasure above moved it to 8. The order matters: erasing index 8
    // first would remove DELE 1.
    uidl.steps.erase(uidl.steps.begin() + 8);                          // nor DELE 2
    Write(dir, "uidl-known-retr", Encode(uidl, 1 | 8 | 16));
    Write(dir, "uidl-known-pipelined", Encode(uidl, 1 | (2 << 1) | 16));
    net::Script noUidl = testing::Pop3Server(box);
    noUidl.steps.insert(noUidl.steps.begin() + 4, {"UIDL", {"-ERR unknown command\r\n"}});
    Write(dir, "uidl-refused", Encode(noUidl, 1 | 8 | 16));
    // Copied from the script above because its step 4 is already UIDL. The new listing gives
    // message 1 two different ids and leaves message 2 out.
    net::Script badUidl = noUidl;
    badUidl.steps[4].reply = {"+OK\r\n1 a\r\n1 b\r\n.\r\n"};
    Write(dir, "uidl-twice", Encode(badUidl, 1 | 16));
    // The rest of message 1 after its terminator, unasked.
    net::Script script = testing::Pop3Server(box);
    // Keeps steps 0 to 4, up to the reply to TOP 1. The extra reply is then appended by hand,
    // since a script step can only answer a line.
    script.steps.resize(5);
    Write(dir, "rest-after-terminator", Encode(script, 1) + EncodeReply("rest of 1\r\n.\r\n", 2, true));
}

// Built on the accepting server's steps: 0 greeting, 1 HELO or EHLO, 2 MAIL FROM, 3 RCPT TO, 4
// DATA. Every variant is a copy, and some are copies of earlier variants, so a change to one can
// carry into those after it.
void SmtpSeeds(const fs::path& dir) {
    using Then = net::ScriptStep::Then;
    const std::string host = "mail.example.com";
    net::Script accepting = testing::AcceptingServer(host);
    Write(dir, "accepting", Encode(accepting, 0));
    Write(dir, "accepting-cut", Encode(accepting, 0, 8));
    net::Script multiLine = accepting;
    // In SMTP a hyphen after the code says that more lines follow, and a blank marks the last one.
    // The client must read all three lines before it sends anything.
    multiLine.steps[0].reply = {"220-" + host + " ESMTP\r\n220-second line\r\n220 last\r\n"};
    multiLine.steps[1].reply = {"250-" + host + "\r\n250-SIZE 1000\r\n250 HELP\r\n"};
    Write(dir, "multi-line", Encode(multiLine, 0));
    // EHLO (settings bit 0): the server offers pipelining and AUTH PLAIN, takes the login and
    // answers MAIL FROM, RCPT TO and DATA, sent in one write, in order.
    net::Script ehlo = accepting;
    ehlo.steps[1].reply = {"250-" + host + "\r\n250-PIPELINING\r\n250 AUTH PLAIN LOGIN\r\n"};
    // The answer to the login goes in before MAIL FROM, which moves from step 2 to step 3.
    ehlo.steps.insert(ehlo.steps.begin() + 2, {"", {"235 2.7.0 Authentication successful\r\n"}});
    Write(dir, "ehlo-auth-pipelined", Encode(ehlo, 1));
    net::Script refused = accepting;
    refused.steps[3].reply = {"550 5.1.1 No such user\r\n"};
    // After the refused recipient the client is expected to quit, so QUIT takes the place of DATA
    // and the resize drops the steps behind it.
    refused.steps[4] = {"QUIT", {"221 Bye\r\n"}, Then::close};
    refused.steps.resize(5);
    Write(dir, "rcpt-refused", Encode(refused, 0));
    // A refusal that quotes the credential as it went out: the PLAIN response (settings bit 1
    // names the user "alice"), and LOGIN's password line. The password is the target's.
    const std::string password = "Secret9";
    net::Script quotesPlain = ehlo;
    // PLAIN joins an empty authorisation name, the user and the password with NULs. Here that is 1
    // + 5 + 1 + 7 = 14 bytes, or 20 characters in Base64. The NULs are added as characters because
    // a string literal would end at the first one.
    const std::string plainResponse = text::Base64(std::string(1, '\0') + "alice" + '\0' + password);
    quotesPlain.steps[2] = {"", {"535 5.7.8 bad credentials " + plainResponse + "\r\n"}};
    quotesPlain.steps[3] = {"QUIT", {"221 Bye\r\n"}, Then::close};
    // Four steps remain: greeting, EHLO, the refused login and QUIT.
    quotesPlain.steps.resize(4);
    Write(dir, "auth-plain-quoted", Encode(quotesPlain, 1 | 2));
    // Starts from the four steps above. Only LOGIN is offered now, and step 2 becomes the first of
    // its two prompts.
    net::Script quotesLogin = quotesPlain;
    quotesLogin.steps[1].reply = {"250-" + host + "\r\n250 AUTH LOGIN\r\n"};
    quotesLogin.steps[2] = {"", {"334 VXNlcm5hbWU6\r\n"}};
    // The second prompt and the refusal go in before QUIT, which moves from 3 to 5. The refusal
    // quotes the password twice: encoded alone, and with one byte in front. That byte shifts
    // Base64's groups of three, so the same password comes out as different characters.
    quotesLogin.steps.insert(quotesLogin.steps.begin() + 3,
                             {{"", {"334 UGFzc3dvcmQ6\r\n"}},
                              {"", {"535-5.7.8 no: " + text::Base64(password) + "\r\n535 " + text::Base64("x" + password) + "\r\n"}}});
    Write(dir, "auth-login-quoted", Encode(quotesLogin, 1));
    // Every HELO is answered with another 220 greeting instead of the 250 that would accept it.
    net::Script greets{net::Script::Connect::accept, {{"", {"220 hi\r\n"}}}};
    for (int i = 0; i < 5; ++i) greets.steps.push_back({"HELO " + host, {"220 again\r\n"}});
    Write(dir, "greets-again", Encode(greets, 0));
}

// Three shapes of input: two whole replies with a backslash between them, a header with neither an
// empty line nor a terminator, and two letters that are no reply at all. In the second, the dot
// after x is not alone on its line and so ends nothing. Each input closes with one small byte that
// is not part of the text.
void TableSeeds(const fs::path& dir) {
    Write(dir, "two-rows", TopReply(MailText(1)) + "\\" + TopReply(MailText(2)) + "\x02");
    Write(dir, "no-empty-line", "+OK\r\nDate: today\r\nFrom:\r\nSubject:x.\r\n\x01");
    Write(dir, "short", "ab\x03");
}


// ---- The parsers --------------------------------------------------------------------------------

const std::string kPlain =
    "Return-Path: <alice@example.org>\r\n"
    "Received: from mail.example.org by mx.example.com; Tue, 3 Jun 2025 10:15:02 +0200\r\n"
    "Date: Tue, 3 Jun 2025 10:15:00 +0200\r\n"
    "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\r\n"
    "To: Bob <bob@example.com>, team: carol@example.com, dave@example.com;\r\n"
    "Cc: \"Smith, Eve\" <eve@example.com>\r\n"
    "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= aus\r\n K\xC3\xB6ln\r\n"
    "Message-ID: <20250603101500.1234@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Hallo Bob,=0D\r\n"
    "sch=C3=B6ne Gr=C3=BC=C3=9Fe, a long line that goes on and on and on and on and on and on and =\r\n"
    "on.\r\n"
    ".a line with a dot\r\n";

// A multipart inside a multipart, with text before the first boundary and after the last. The
// plain part carries raw windows-1252 quotation marks (0x93, 0x94), which are not valid UTF-8. The
// PDF has two names, a plain one in Content-Type and a percent-encoded UTF-8 one in
// Content-Disposition. The last part is itself a message.
const std::string kMixed =
    "Date: Wed, 4 Jun 2025 08:00:00 GMT\r\n"
    "From: carol@example.com\r\n"
    "To: bob@example.com\r\n"
    "Subject: the report\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "This is a multi-part message in MIME format.\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=windows-1252\r\n"
    "\r\n"
    "See the \x93report\x94 attached.\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<html><body><p>See the <b>report</b> attached.</p><table><tr><td>a</td><td>b</td></tr></table></body></html>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDMgMCBSPj4Kc3RyZWFtCg==\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "From: dave@example.com\r\n"
    "Subject: forwarded\r\n"
    "\r\n"
    "The forwarded text.\r\n"
    "--outer--\r\n"
    "The epilogue.\r\n";

// Line ends are bare LF, and the date has neither weekday nor seconds. The start parameter names
// the HTML part as the root, and the HTML refers to the image by its Content-ID. The markup holds
// what a text conversion must handle: style and script, entities, preformatted blanks and list
// items left open.
const std::string kHtmlOnly =
    "From: news@example.net\n"
    "Subject: =?utf-8?B?TmV3cyDigJMgSnVuZQ==?=\n"
    "Date: 5 Jun 2025 12:00 -0700\n"
    "Content-Type: multipart/related; boundary=rel; start=\"<root@x>\"\n"
    "\n"
    "--rel\n"
    "Content-Type: text/html\n"
    "Content-ID: <root@x>\n"
    "\n"
    "<!DOCTYPE html><html><head><style>p{}</style><script>x()</script></head><body>\n"
    "<h1>News</h1><p>One &amp; two&nbsp;three<br>four</p><pre>  kept\n  as is</pre><ul><li>a<li>b</ul>\n"
    "<img src=\"cid:logo@x\"></body></html>\n"
    "--rel\n"
    "Content-Type: image/png\n"
    "Content-ID: <logo@x>\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\n"
    "--rel--\n";

// A reply as the control downloads it.
std::string Reply(const std::string& message) {
    std::string reply = "+OK message follows\r\n";
    for (std::size_t at = 0; at < message.size();) {
        // A line runs up to and including its LF, or to the end of the message where no LF is
        // left.
        std::size_t end = message.find('\n', at);
        end = end == std::string::npos ? message.size() : end + 1;
        // POP3 doubles a dot at the start of a line so that the line cannot pass for the
        // terminator: ".a" goes out as "..a".
        if (message[at] == '.') reply += '.';
        reply += message.substr(at, end - at);
        at = end;
    }
    // The terminator counts only at the start of a line, so the message must end with a line
    // break.
    return reply + ".\r\n";
}

void ViewSeeds(const fs::path& dir) {
    Write(dir, "plain-qp", kPlain);
    Write(dir, "mixed-attachments", kMixed);
    Write(dir, "related-html-lf", kHtmlOnly);
    // At most 90 bytes: the status line takes 21, which leaves 69 for the message.
    Write(dir, "reply-top-cut", Reply(MailText(1, "first line\r\n..\r\n")).substr(0, 90));
    Write(dir, "reply-retr", Reply(kMixed));
    Write(dir, "no-header", "just some text\nwithout any header\n");
}

// The prolog goes between the XML declaration and the root element, the only place where a DOCTYPE
// may stand.
std::string Config(const std::string& servers, const std::string& prolog = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + "<clientConfig version=\"1.1\">\n"
           "  <emailProvider id=\"example.test\">\n    <domain>example.test</domain>\n"
           "    <displayName>Example Mail</displayName>\n" + servers + "  </emailProvider>\n</clientConfig>\n";
}

// The values go in without escaping. The seeds below rely on this to plant a CDATA section, an
// entity and a character reference.
std::string Server(const std::string& element, const std::string& type, const std::string& host, const std::string& port,
                   const std::string& socketType, const std::string& user = "%EMAILADDRESS%") {
    return "    <" + element + " type=\"" + type + "\">\n      <hostname>" + host + "</hostname>\n      <port>" + port +
           "</port>\n      <socketType>" + socketType + "</socketType>\n      <username>" + user +
           "</username>\n      <authentication>password-cleartext</authentication>\n    </" + element + ">\n";
}

void AutoconfigSeeds(const fs::path& dir) {
    // The first byte picks the address the file is read for.
    Write(dir, "provider", std::string(1, '\0') +
                               Config(Server("incomingServer", "imap", "imap.example.test", "993", "SSL") +
                                      Server("incomingServer", "pop3", "pop.example.test", "995", "SSL") +
                                      Server("incomingServer", "pop3", "pop.example.test", "110", "STARTTLS") +
                                      Server("outgoingServer", "smtp", "smtp.example.test", "465", "SSL") +
                                      Server("outgoingServer", "smtp", "smtp.example.test", "587", "STARTTLS")));
    Write(dir, "placeholders", std::string(1, '\x01') +
                                   Config(Server("incomingServer", "pop3", "pop.%EMAILDOMAIN%", "110", "plain",
                                                 "%EMAILLOCALPART%") +
                                          Server("outgoingServer", "smtp", " <![CDATA[smtp.%EMAILDOMAIN%.]]> ", "25",
                                                 "plain", "")));
    // Byte 3 picks the address whose local part holds a blank and a line break, and the first host
    // is filled from it. The others try port 0, a port above 65535, an unknown socket type and a
    // user name with an encoded line feed.
    Write(dir, "bad-servers", std::string(1, '\x03') +
                                  Config(Server("incomingServer", "pop3", "%EMAILLOCALPART%.example.test", "110", "SSL") +
                                         Server("incomingServer", "pop3", "pop.example.test", "0", "SSL") +
                                         Server("incomingServer", "pop3", "pop.example.test", "99999", "SSL") +
                                         Server("outgoingServer", "smtp", "smtp.example.test", "587", "TLS") +
                                         Server("outgoingServer", "smtp", "smtp.example.test", "587", "SSL", "a&#10;b")));
    // The host is given only through an entity that the DOCTYPE declares.
    Write(dir, "doctype", std::string(1, '\0') +
                              Config(Server("incomingServer", "pop3", "&x;", "110", "SSL"),
                                     "<!DOCTYPE clientConfig [<!ENTITY x \"pop.example.test\">]>\n"));
}

// A DNS response as a name server sends it, for the SRV question.
class DnsResponse {
public:
    // The twelve-byte header: id, flags, then the counts of questions, answers, authority and
    // additional records. It already announces one question, so Question must be called exactly
    // once and before any record. The default flags mean a response without error.
    explicit DnsResponse(std::uint16_t flags = 0x8180) { U16(0x1234), U16(flags), U16(1), U16(0), U16(0), U16(0); }
    DnsResponse& Question(const std::string& name, std::uint16_t type = 33) {
        Name(name), U16(type), U16(1);
        return *this;
    }
    DnsResponse& Srv(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const std::string& target) {
        // The pointer 0xC00C is two marker bits and the offset 12, the first byte after the
        // header, where the question's name begins. After it come type SRV, class IN and a
        // lifetime of 300 seconds in two halves.
        U16(0xC00C), U16(33), U16(1), U16(0), U16(300);  // the owner: the question's name, by a pointer
        std::string data;
        // The length stands before the data but is known only once the data is built. The swap
        // sets the message aside so that U16 and Name write into an empty buffer, and the second
        // swap puts it back. For smtp.example.test the length is 6 + 19 = 25.
        std::swap(data, bytes_);
        U16(priority), U16(weight), U16(port), Name(target);
        std::swap(data, bytes_);
        U16(static_cast<std::uint16_t>(data.size()));
        bytes_ += data;
        // Byte 7 is the low half of the answer count, which holds for up to 255 records.
        ++bytes_[7];
        return *this;
    }
    // Built as in Srv, but with type 5 and a name as its only data. The owner is again the
    // question's name, so a CNAME and SRV records in one response share an owner.
    DnsResponse& Cname(const std::string& target) {
        U16(0xC00C), U16(5), U16(1), U16(0), U16(300);
        std::string data;
        std::swap(data, bytes_);
        Name(target);
        std::swap(data, bytes_);
        U16(static_cast<std::uint16_t>(data.size()));
        bytes_ += data;
        ++bytes_[7];
        return *this;
    }
    // A reference into this object. The seeds call it on a temporary, which is fine because the +
    // copies the bytes before the statement ends.
    const std::string& bytes() const { return bytes_; }

private:
    // High byte first, as DNS sends numbers: 0x1234 becomes 0x12, 0x34.
    DnsResponse& U16(std::uint16_t v) {
        bytes_ += static_cast<char>(v >> 8);
        bytes_ += static_cast<char>(v & 0xFF);
        return *this;
    }
    // Each label is written after its length, and a zero byte ends the name: "a.bc" becomes 1 a 2
    // b c 0. An empty name is the zero byte alone, the root. Labels must be 1 to 63 bytes long,
    // since the top two bits of a length mark a pointer.
    DnsResponse& Name(const std::string& name) {
        for (std::size_t start = 0; start < name.size();) {
            std::size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            bytes_ += static_cast<char>(dot - start);
            bytes_ += name.substr(start, dot - start);
            start = dot + 1;
        }
        bytes_ += '\0';
        return *this;
    }
    std::string bytes_;
};

void SrvSeeds(const fs::path& dir) {
    // The first byte picks the name asked (0: _submissions._tcp.example.test, 1: _pop3s...), the
    // second is the random draw.
    const std::string submissions = "_submissions._tcp.example.test", pop3s = "_pop3s._tcp.example.test";
    // The length 2 is passed because the literal begins with a NUL and would otherwise give an
    // empty string. Two servers share priority 10 with weights 60 and 40, so the draw decides
    // between them; the one at 20 is the fallback.
    Write(dir, "two-priorities", std::string("\0\x80", 2) +
                                     DnsResponse().Question(submissions).Srv(10, 60, 465, "smtp.example.test")
                                         .Srv(10, 40, 465, "smtp2.example.test").Srv(20, 0, 465, "backup.example.test").bytes());
    Write(dir, "cname-and-srv", std::string("\x01\0", 2) +
                                    DnsResponse().Question(pop3s).Cname("pop.example.test")
                                        .Srv(0, 0, 995, "pop.example.test").bytes());
    // A single SRV record whose target is the root says that the domain does not offer the
    // service.
    Write(dir, "not-offered", std::string("\0\0", 2) + DnsResponse().Question(submissions).Srv(0, 0, 0, "").bytes());
    // The low four bits of the flags are the response code, and 3 means that the name does not
    // exist.
    Write(dir, "no-such-name", std::string("\0\0", 2) + DnsResponse(0x8183).Question(submissions).bytes());
}

void CallbackSeeds(const fs::path& dir) {
    // The empty line at the end completes the head, so every request that appends these headers is
    // a complete one.
    const std::string headers = "Host: 127.0.0.1:40123\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                                "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-GB,en;q=0.5\r\n"
                                "Connection: keep-alive\r\n\r\n";
    Write(dir, "signed-in", "GET /callback?code=4%2F0AeanS0b-xyz&state=Zk3pQ9mWb2Lx7Vt1&iss=https%3A%2F%2Fid.example.test"
                            "&scope=email+openid HTTP/1.1\r\n" + headers);
    // The description holds an escaped CR LF, the one way a line break may reach a field, and plus
    // signs that stand for blanks.
    Write(dir, "denied", "GET /callback?error=access_denied&error_description=The+user+said+no%0D%0Aagain"
                         "&state=Zk3pQ9mWb2Lx7Vt1 HTTP/1.1\r\n" + headers);
    Write(dir, "favicon", "GET /favicon.ico HTTP/1.1\r\n" + headers);
    // The first of the two codes must win, and the fragment is no part of the query. The head
    // stops inside a header line, so it is a callback that is not complete.
    Write(dir, "twice-cut", "GET /callback?code=first&code=second&state=s#frag HTTP/1.0\r\nHost: 127.0.0.1");
}

// The token target's input: flags (status, no answer, how many secrets), each secret with its
// length (4 more than the byte says), then the body.
std::string TokenInput(int status, const std::vector<std::string>& secrets, const std::string& body) {
    // The status takes the low three bits and the number of secrets starts at bit 3: status 1 with
    // two secrets gives 1 + 16 = 17.
    std::string out(1, static_cast<char>(status | static_cast<int>(secrets.size()) << 3));
    // A secret of 14 characters gets the length byte 10. One shorter than 4 cannot be written this
    // way, because the subtraction would wrap around.
    for (const std::string& secret : secrets) out += static_cast<char>(secret.size() - 4) + secret;
    return out + body;
}

void TokenSeeds(const fs::path& dir) {
    const std::string refresh = "1//0gRefreshTokenValue-42", code = "4/0AeanS0b-xyz";
    Write(dir, "tokens", TokenInput(0, {refresh}, R"({"access_token":"ya29.a0AfB_byC-token/value+1==","expires_in":3599,)"
                                                  R"("refresh_token":"1//0gNewRefresh","scope":"https://mail.example.test/ openid",)"
                                                  R"("token_type":"Bearer","id_token":"eyJhbGciOiJSUzI1NiJ9.e30.sig"})"));
    // The answer's description repeats the refresh token that was sent. In the raw string the \n
    // stays a backslash and an n, so it is a JSON escape and not a line break in the body.
    Write(dir, "invalid-grant", TokenInput(1, {refresh}, R"({"error":"invalid_grant","error_description":"Token )" +
                                                             refresh + R"( has been expired or revoked.\n"})"));
    Write(dir, "code-quoted", TokenInput(1, {code, "verifier-abcdefghijklmnopqrstuvwxyz"},
                                         R"({"error":"invalid_request","error_description":"code=)" + code +
                                             R"( \u0007 unknown","error_uri":"https://id.example.test/e"})"));
    // A token of another type than Bearer, sent without secrets, with a lifetime written in
    // exponent form and far beyond any usual one.
    Write(dir, "mac-type", TokenInput(0, {}, R"({"access_token":"abc","token_type":"mac","expires_in":1e12})"));
    Write(dir, "server-error", TokenInput(3, {}, "<html><body>502 Bad Gateway</body></html>"));
}

void StateSeeds(const fs::path& dir) {
    // flags, the state file, then after 0xFF the journal and after another the earlier list.
    const std::string state = "# tessaline POP3 state 1\n"
                              "000000ab4f1e2c3d 1717400000 s\n"
                              "UID-2@example.test 1717400100 k\n"
                              "+kept.with.plus 1717400200 k\n";
    Write(dir, "state", std::string(1, '\x02') + state);
    // The journal's last line stops inside the id, with no time and no line end, as a write cut
    // short leaves it.
    Write(dir, "state-and-journal", std::string(1, '\x01') + state + "\xFF" +
                                        "stored UID-2@example.test 1717400300\nstored new-one 1717400400\nstored cut-o");
    // Two 0xFF bytes in a row leave both the state file and the journal empty. The list mixes CR
    // LF and LF, and its last line holds blanks.
    Write(dir, "legacy-only", std::string(1, '\x08') + "\xFF\xFF" + "old-1\r\nold-2\nnot an id\n");
    Write(dir, "written-back", std::string(1, '\x0C') + state + "\xFF" + "stored fresh 1717400500\n");
}

// FuzzedDataProvider's strings: a backslash doubled, and a backslash with another byte after it
// ending the string; the flag byte is taken from the end.
std::string ProvidedString(const std::string& text) {
    // For example, a\b is written as a\\b\. and read back as a\b. The dot could be any byte but a
    // backslash, and the reader consumes it with the mark.
    std::string out;
    for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "\\.";
}

std::string ComposeInput(std::uint8_t flags, const std::string& subject, const std::string& name,
                         const std::vector<std::string>& attachment, const std::string& text) {
    // The order must match the compose target's reads: subject, sender's name, the attachment's
    // name and bytes, then the text. The text needs no end mark because it is whatever remains.
    // The attachment's two parts must be given exactly when flag 2 is set, or the later fields
    // shift.
    std::string out = ProvidedString(subject) + ProvidedString(name);
    for (const std::string& part : attachment) out += ProvidedString(part);
    return out + text + static_cast<char>(flags);
}

void ComposeSeeds(const fs::path& dir) {
    Write(dir, "ascii", ComposeInput(0, "Hello", "", {}, "Hi Bob\r\nsecond line"));
    // The literals are split before the e because a hex escape would take it as one more digit.
    Write(dir, "utf8-8bitmime", ComposeInput(1, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "J\xC3\xBCrgen M\xC3\xBCller", {},
                                             "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\n.a line with a dot\nend"));
    // Flag 2 attaches a file without allowing 8-bit text, and names no type, so the type must come
    // from the file name. The subject and the sender's name are ISO-8859-1 bytes, invalid as
    // UTF-8. The length 20 keeps the embedded NUL, and counts 19 characters and the literal's
    // closing NUL.
    Write(dir, "latin1-attachment", ComposeInput(2, "Gr\xFC\xDF" "e", "Zo\xEB", {"R\xC3\xA9sum\xC3\xA9 long name.pdf",
                                                 std::string("%PDF-1.4\n\0\x01\xFF binary", 20)},
                                                 "one\rtwo\r\n"));
    // The flags come to 11: 8-bit allowed, an attachment, and type (11 >> 2) & 3 = 2,
    // application/pdf. The subject's line break must not survive into the header, and the
    // attachment has no name. The text is a single line of 1200 characters, longer than the 998 a
    // mail line may have.
    Write(dir, "typed-attachment", ComposeInput(2 | 1 | (2 << 2), "two\r\nlines", "\"Smith, Eve\" <x>", {"", "nameless"},
                                                std::string(1200, 'x') + "\n"));
}

}  // namespace
}  // namespace tessaline::fuzzing

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fuzz_make_seeds CORPUS_DIR [TARGET...]\n";
        return 2;
    }
    namespace fuzzing = tessaline::fuzzing;
    const std::filesystem::path corpus = argv[1];
    // With only the folder given, both ends of the range are equal and the set is empty, which
    // selects every target. The argument check above must come first, or the range would start
    // past its end.
    const std::set<std::string> named(argv + 2, argv + argc);
    // Each name serves both as the command-line argument and as the subfolder the seeds go to.
    const std::pair<const char*, void (*)(const std::filesystem::path&)> targets[] = {
        {"pop3", fuzzing::Pop3Seeds}, {"smtp", fuzzing::SmtpSeeds},         {"table", fuzzing::TableSeeds},
        {"view", fuzzing::ViewSeeds}, {"autoconfig", fuzzing::AutoconfigSeeds}, {"srv", fuzzing::SrvSeeds},
        {"callback", fuzzing::CallbackSeeds}, {"token", fuzzing::TokenSeeds}, {"state", fuzzing::StateSeeds},
        {"compose", fuzzing::ComposeSeeds}};
    // Names are only looked up from this table, so an argument that matches no entry writes
    // nothing.
    for (const auto& [name, write] : targets)
        if (named.empty() || named.contains(name)) write(corpus / name);
    return 0;
}
