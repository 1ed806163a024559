// Writes the starting inputs of the fuzz targets from the scripts of the test servers: the
// conversations of the transcript tests and of the hostile-server tests, in the fuzz input's
// form. Run from the source folder: fuzz_make_seeds fuzz/corpus

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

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
    std::string out(1, static_cast<char>(settings));
    for (const net::ScriptStep& step : script.steps) {
        std::string bytes;
        for (const std::string& piece : step.reply) bytes += piece;
        const int then = step.then == net::ScriptStep::Then::close ? 1 : step.then == net::ScriptStep::Then::reset ? 2 : 0;
        const int pieces = piecesEach > 0 ? piecesEach : static_cast<int>(step.reply.size());
        out += EncodeReply(bytes, pieces, false, then);
    }
    return out;
}

void Write(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

void Pop3Seeds(const fs::path& dir) {
    const testing::Pop3Mailbox box{{MailText(1), MailText(2)}, true};
    Write(dir, "delete-two", Encode(testing::Pop3Server(box), 1));
    Write(dir, "delete-two-cut", Encode(testing::Pop3Server(box), 1, 8));
    Write(dir, "keep-two", Encode(testing::Pop3Server({{MailText(1), MailText(2)}, false}), 0));
    Write(dir, "empty", Encode(testing::Pop3Server({{}, false}), 1));
    // Pipelined (settings bits 1-2: 2 on), and pipelined once CAPA lists it (1 automatic).
    Write(dir, "delete-two-pipelined", Encode(testing::Pop3Server(box), 1 | (2 << 1)));
    net::Script capa = testing::Pop3Server(box);
    capa.steps.insert(capa.steps.begin() + 1, {"CAPA", {"+OK Capability list follows\r\nUSER\r\nPIPELINING\r\n.\r\n"}});
    Write(dir, "delete-two-capa", Encode(capa, 1 | (1 << 1)));
    auto mangled = [&](const char* name, std::size_t step, std::string reply) {
        net::Script script = testing::Pop3Server(box);
        script.steps[step].reply = {std::move(reply)};
        Write(dir, name, Encode(script, 1));
    };
    mangled("lone-dot", 4, "+OK\r\nSubject: a\r\n\r\nline\r\n.\r\nrest of 1\r\n.\r\n");
    mangled("lower-case-err", 5, "-err no such message\r\n");
    mangled("stat-negative", 3, "+OK -5 0\r\n");
    mangled("dele-garbage", 7, "hello there\r\n");
    mangled("quit-refused", 9, "-ERR could not delete\r\n");
    mangled("cut-by-top", 4, TopReply(MailText(1, std::string(510, '\n') + "\r\n")));
    // RETR (settings bit 3) and new messages only (bit 4; the target knows the id "b").
    Write(dir, "retr-delete-two", Encode(testing::Pop3Server(box), 1 | 8));
    net::Script uidl = testing::Pop3Server(box);
    uidl.steps.insert(uidl.steps.begin() + 4, {"UIDL", {"+OK\r\n1 a\r\n2 b\r\n.\r\n"}});
    uidl.steps.erase(uidl.steps.begin() + 6);                          // no TOP 2: message 2 is known
    uidl.steps.erase(uidl.steps.begin() + 8);                          // nor DELE 2
    Write(dir, "uidl-known-retr", Encode(uidl, 1 | 8 | 16));
    Write(dir, "uidl-known-pipelined", Encode(uidl, 1 | (2 << 1) | 16));
    net::Script noUidl = testing::Pop3Server(box);
    noUidl.steps.insert(noUidl.steps.begin() + 4, {"UIDL", {"-ERR unknown command\r\n"}});
    Write(dir, "uidl-refused", Encode(noUidl, 1 | 8 | 16));
    net::Script badUidl = noUidl;
    badUidl.steps[4].reply = {"+OK\r\n1 a\r\n1 b\r\n.\r\n"};
    Write(dir, "uidl-twice", Encode(badUidl, 1 | 16));
    // The rest of message 1 after its terminator, unasked.
    net::Script script = testing::Pop3Server(box);
    script.steps.resize(5);
    Write(dir, "rest-after-terminator", Encode(script, 1) + EncodeReply("rest of 1\r\n.\r\n", 2, true));
}

void SmtpSeeds(const fs::path& dir) {
    using Then = net::ScriptStep::Then;
    const std::string host = "mail.example.com";
    net::Script accepting = testing::AcceptingServer(host);
    Write(dir, "accepting", Encode(accepting, 0));
    Write(dir, "accepting-cut", Encode(accepting, 0, 8));
    net::Script multiLine = accepting;
    multiLine.steps[0].reply = {"220-" + host + " ESMTP\r\n220-second line\r\n220 last\r\n"};
    multiLine.steps[1].reply = {"250-" + host + "\r\n250-SIZE 1000\r\n250 HELP\r\n"};
    Write(dir, "multi-line", Encode(multiLine, 0));
    // EHLO (settings bit 0): the server offers pipelining and AUTH PLAIN, takes the login and
    // answers MAIL FROM, RCPT TO and DATA, sent in one write, in order.
    net::Script ehlo = accepting;
    ehlo.steps[1].reply = {"250-" + host + "\r\n250-PIPELINING\r\n250 AUTH PLAIN LOGIN\r\n"};
    ehlo.steps.insert(ehlo.steps.begin() + 2, {"", {"235 2.7.0 Authentication successful\r\n"}});
    Write(dir, "ehlo-auth-pipelined", Encode(ehlo, 1));
    net::Script refused = accepting;
    refused.steps[3].reply = {"550 5.1.1 No such user\r\n"};
    refused.steps[4] = {"QUIT", {"221 Bye\r\n"}, Then::close};
    refused.steps.resize(5);
    Write(dir, "rcpt-refused", Encode(refused, 0));
    // A refusal that quotes the credential as it went out: the PLAIN response (settings bit 1
    // names the user "alice"), and LOGIN's password line. The password is the target's.
    const std::string password = "Secret9";
    net::Script quotesPlain = ehlo;
    const std::string plainResponse = text::Base64(std::string(1, '\0') + "alice" + '\0' + password);
    quotesPlain.steps[2] = {"", {"535 5.7.8 bad credentials " + plainResponse + "\r\n"}};
    quotesPlain.steps[3] = {"QUIT", {"221 Bye\r\n"}, Then::close};
    quotesPlain.steps.resize(4);
    Write(dir, "auth-plain-quoted", Encode(quotesPlain, 1 | 2));
    net::Script quotesLogin = quotesPlain;
    quotesLogin.steps[1].reply = {"250-" + host + "\r\n250 AUTH LOGIN\r\n"};
    quotesLogin.steps[2] = {"", {"334 VXNlcm5hbWU6\r\n"}};
    quotesLogin.steps.insert(quotesLogin.steps.begin() + 3,
                             {{"", {"334 UGFzc3dvcmQ6\r\n"}},
                              {"", {"535-5.7.8 no: " + text::Base64(password) + "\r\n535 " + text::Base64("x" + password) + "\r\n"}}});
    Write(dir, "auth-login-quoted", Encode(quotesLogin, 1));
    net::Script greets{net::Script::Connect::accept, {{"", {"220 hi\r\n"}}}};
    for (int i = 0; i < 5; ++i) greets.steps.push_back({"HELO " + host, {"220 again\r\n"}});
    Write(dir, "greets-again", Encode(greets, 0));
}

void TableSeeds(const fs::path& dir) {
    Write(dir, "two-rows", TopReply(MailText(1)) + "\\" + TopReply(MailText(2)) + "\x02");
    Write(dir, "no-empty-line", "+OK\r\nDate: today\r\nFrom:\r\nSubject:x.\r\n\x01");
    Write(dir, "short", "ab\x03");
}

}  // namespace
}  // namespace tessaline::fuzzing

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_make_seeds CORPUS_DIR\n";
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    tessaline::fuzzing::Pop3Seeds(corpus / "pop3");
    tessaline::fuzzing::SmtpSeeds(corpus / "smtp");
    tessaline::fuzzing::TableSeeds(corpus / "table");
    return 0;
}
