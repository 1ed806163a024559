// The command-line host against the real servers: what a person sees and the exit status.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/base64.hpp"
#include "tests/support/cli_run.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

// Runs the command-line program against live mail servers on loopback ports and checks its exit
// status and the text it prints. A typical test puts mail on the server, by Deliver or by a send
// command, then runs get commands whose effects build on one another, so the order of runs inside
// a test matters. The commands keep example host names while --route options send the connections
// to the test servers' ports. The password travels in an environment string or a file and not as
// an option. Tests that need a misbehaving peer, an unused port or TLS bring their own listener,
// port or fixture.
class Cli : public WithMailServers {
protected:
    // The result has no space at either end, so a caller puts one before it. Tests append it last
    // as a rule, and an option that follows it can override the timeout, as the token command test
    // does with --timeout 2.
    std::string Routes() const {
        return "--timeout 10 --route mail.example.test:25=127.0.0.1:" + std::to_string(servers.SmtpPort()) +
               " --route mail.example.test:110=127.0.0.1:" + std::to_string(servers.Pop3Port());
    }
};

TEST_F(Cli, SendsThenListsShowsAndDeletes) {
    // The quotes are part of the command line: they keep a subject or text with spaces together as
    // one argument.
    CliRun sent = RunCli("send --from alice@example.test --to alice@example.test --subject 'CLI test' "
                      "--text 'Hello from the command line' " + Routes());
    ASSERT_EQ(sent.status, 0) << sent.output;
    // The report names the server the address led to, with its usual port 25, and not the loopback
    // port the route really reached.
    EXPECT_NE(sent.output.find("sent: mail.example.test:25"), std::string::npos) << sent.output;

    // The second argument of RunCli is environment for the program, written as NAME=value.
    const std::string password = "TESSALINE_PASSWORD=secret";
    CliRun listed = RunCli("get --address alice@example.test --list " + Routes(), password);
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("1 message\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("\tCLI test\n"), std::string::npos) << listed.output;

    // With --show 1 the deletion covers the one message that was printed. The next run relies on
    // this, as it expects an empty mailbox.
    CliRun shown = RunCli("get --address alice@example.test --delete --show 1 " + Routes(), password);
    ASSERT_EQ(shown.status, 0) << shown.output;
    // The blank line directly after the Subject shows that it is the last header of the decoded
    // view and that the body follows unchanged.
    EXPECT_NE(shown.output.find("Subject: CLI test\n\nHello from the command line\n"), std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find("deleted on the server: 1\n"), std::string::npos) << shown.output;

    // An empty mailbox is a normal result, so the status stays 0.
    CliRun empty = RunCli("get --address alice@example.test " + Routes(), password);
    EXPECT_EQ(empty.status, 0) << empty.output;
    EXPECT_NE(empty.output.find("0 messages"), std::string::npos) << empty.output;
}

// Every --to, --cc and --bcc is a recipient of the envelope (the server's X-RcptTo); To and Cc
// name them in the message, the Bcc is named nowhere, and --in-reply-to threads the reply.
TEST_F(Cli, SendsToSeveralRecipientsAndThreadsAReply) {
    CliRun sent = RunCli("send --from alice@example.test --to alice@example.test --to carol@example.test "
                         "--cc dave@example.test --cc eve@example.test --bcc erin@example.test "
                         "--in-reply-to '<parent@example.test>' --subject Re --text 'Agreed' " + Routes());
    ASSERT_EQ(sent.status, 0) << sent.output;
    const std::string password = "TESSALINE_PASSWORD=secret";
    // The raw message is needed here because the checks are about header lines exactly as the
    // server stored them.
    CliRun raw = RunCli("get --address alice@example.test --show 1 --raw " + Routes(), password);
    ASSERT_EQ(raw.status, 0) << raw.output;
    const std::string& text = raw.output;
    // The envelope order is the To addresses, then the Cc, then the Bcc, each group in the order
    // it was given.
    EXPECT_NE(text.find("X-RcptTo: alice@example.test, carol@example.test, dave@example.test, eve@example.test, "
                        "erin@example.test"),
              std::string::npos) << text;
    EXPECT_NE(text.find("\nTo: alice@example.test, carol@example.test"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCc: dave@example.test, eve@example.test"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIn-Reply-To: <parent@example.test>"), std::string::npos) << text;
    EXPECT_NE(text.find("\nReferences: <parent@example.test>"), std::string::npos) << text;
    // The first hit is the one in X-RcptTo, and the second search starts one character after it,
    // so a further mention anywhere fails the test. If there were no first hit, npos + 1 would
    // wrap to 0 and nothing would be found either; the X-RcptTo check above covers that case.
    const std::size_t bcc = text.find("erin@example.test");
    EXPECT_EQ(text.find("erin@example.test", bcc + 1), std::string::npos) << "the Bcc is in X-RcptTo alone: " << text;
}

TEST_F(Cli, PipelinesWhereTheServerOffersItUnlessTold) {
    // Two messages are the least that can show pipelining, which is visible only when a second
    // command leaves before the first reply has come.
    servers.Deliver("1.a", "Subject: one\n\none\n");
    servers.Deliver("2.b", "Subject: two\n\ntwo\n");
    const std::string password = "TESSALINE_PASSWORD=secret";
    CliRun asked = RunCli("get --address alice@example.test --trace " + Routes(), password);
    ASSERT_EQ(asked.status, 0) << asked.output;
    EXPECT_NE(asked.output.find("POP3 > CAPA\n"), std::string::npos) << asked.output;
    // Two RETR lines with no reply between them in the trace mean that the second was sent without
    // waiting for the first.
    EXPECT_NE(asked.output.find("POP3 > RETR 1\nPOP3 > RETR 2\n"), std::string::npos) << asked.output;

    CliRun sequential = RunCli("get --address alice@example.test --no-pipelining --trace " + Routes(), password);
    ASSERT_EQ(sequential.status, 0) << sequential.output;
    // With pipelining off there is no reason to ask what the server offers, so the CAPA exchange
    // is absent as well.
    EXPECT_EQ(sequential.output.find("CAPA"), std::string::npos) << sequential.output;
    EXPECT_EQ(sequential.output.find("POP3 > RETR 1\nPOP3 > RETR 2\n"), std::string::npos) << sequential.output;
    // Here the reply to RETR 1 comes straight after the command, which is the positive proof of
    // working one at a time; the check before it only rules out the pipelined order.
    EXPECT_NE(sequential.output.find("POP3 > RETR 1\nPOP3 < [message text"), std::string::npos) << sequential.output;

    CliRun top = RunCli("get --address alice@example.test --top --trace " + Routes(), password);
    ASSERT_EQ(top.status, 0) << top.output;
    // TOP asks for the headers and at most 500 lines of the body. These commands are pipelined
    // too, and no RETR may appear, since that would fetch the whole message after all.
    EXPECT_NE(top.output.find("POP3 > TOP 1 500\nPOP3 > TOP 2 500\n"), std::string::npos) << top.output;
    EXPECT_EQ(top.output.find("RETR"), std::string::npos) << top.output;
    EXPECT_NE(sequential.output.find("2 messages\n"), std::string::npos) << sequential.output;
    EXPECT_NE(RunCli("get --help").output.find("--no-pipelining"), std::string::npos);
}

TEST_F(Cli, AMistypedMessageNumberDeletesNothing) {
    // Four messages make 99 a number out of range and 4 a valid one, so the same mailbox serves
    // both the failing and the working run.
    for (int n = 1; n <= 4; ++n) servers.Deliver(std::to_string(n) + ".m", "Subject: m" + std::to_string(n) + "\n\nbody\n");
    const std::string password = "TESSALINE_PASSWORD=secret";
    // The number is known to be wrong only once the server has said what it holds, so this is
    // status 1 and not the usage status 2.
    CliRun typo = RunCli("get --address alice@example.test --delete --show 99 " + Routes(), password);
    EXPECT_EQ(typo.status, 1) << typo.output;
    EXPECT_NE(typo.output.find("there is no message 99"), std::string::npos) << typo.output;
    EXPECT_NE(typo.output.find("deleted on the server: none"), std::string::npos) << typo.output;

    // Only the message shown is deleted: the others were written nowhere.
    CliRun after = RunCli("get --address alice@example.test --delete --show 4 " + Routes(), password);
    ASSERT_EQ(after.status, 0) << after.output;
    // A count of 4 at the start of this run also proves that the failed run before it removed
    // nothing.
    EXPECT_NE(after.output.find("4 messages\n"), std::string::npos) << after.output;
    EXPECT_NE(after.output.find("deleted on the server: 4\n"), std::string::npos) << after.output;
    EXPECT_NE(after.output.find("kept on the server: 3: not shown (--show 4)\n"), std::string::npos) << after.output;
    // Looks at the server's own store, so that the result does not rest on what the program
    // reports about itself.
    EXPECT_EQ(servers.StoredMessages().size(), 3u);
}

// --new keeps the ids of the messages seen in a file of the state folder: a second run right
// after the first gets nothing, and once new mail has come, only that. With --delete the
// deleted ids are forgotten, as the server has forgotten their messages.
// The JSON objects of a get --json, one a line.
std::vector<nlohmann::json> JsonLines(const std::string& output) {
    // Lines that do not begin with a brace, such as notes and trace lines, are skipped. A line
    // that does begin with one must be valid JSON, as parse throws otherwise and the test fails.
    std::vector<nlohmann::json> objects;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("{")) objects.push_back(nlohmann::json::parse(line));
    return objects;
}

TEST_F(Cli, NewGetsOnlyMessagesNotSeenBefore) {
    // The process id keeps test processes that run at the same time apart. Clearing the folder
    // first matters because an id can come round again, and remembered messages from an earlier
    // run would make the first count wrong.
    const std::string state = ::testing::TempDir() + "tessaline-state-" + std::to_string(getpid());
    std::filesystem::remove_all(state);
    // Two assignments in one string, separated by a space. Each run that is to share the
    // remembered ids must get this same string.
    const std::string environment = "TESSALINE_PASSWORD=secret XDG_STATE_HOME=" + state;
    servers.Deliver("1.a", "Subject: one\n\none\n");
    servers.Deliver("2.b", "Subject: two\n\ntwo\n");

    CliRun first = RunCli("get --address alice@example.test --new " + Routes(), environment);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("2 new messages\n1\tfoo\tfoo\tone\n2\tfoo\tfoo\ttwo\n"), std::string::npos)
        << first.output;
    const std::filesystem::path folder = std::filesystem::path(state) / "tessaline";
    // The file is named after the user and the server's host, mail.example.test, not after the
    // mail address.
    const std::filesystem::path file = folder / "alice@mail.example.test.pop3-state";
    ASSERT_TRUE(std::filesystem::exists(file)) << first.output;
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: reading and writing for the
    // owner, nothing for anyone else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::set<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) beside.insert(entry.path().filename().string());
    // Comparing the whole set of names catches any extra file, while looking for the two expected
    // ones would not.
    EXPECT_EQ(beside, (std::set<std::string>{"alice@mail.example.test.pop3-state", "alice@mail.example.test.pop3-lock"}))
        << "no temporary file or journal is left beside it";

    // Both ways of fetching must skip known messages before the download. The trace proves it: the
    // count alone could be right even if the messages had been fetched and then dropped.
    for (const char* pipelining : {"auto", "off"}) {
        CliRun again = RunCli(std::string("get --address alice@example.test --new --trace --pipelining ") + pipelining +
                                  " " + Routes(),
                              environment);
        ASSERT_EQ(again.status, 0) << again.output;
        EXPECT_NE(again.output.find("0 new messages, 2 seen before\n"), std::string::npos) << again.output;
        EXPECT_EQ(again.output.find("RETR"), std::string::npos) << again.output;
    }

    servers.Deliver("3.c", "Subject: three\n\nthree\n");
    // A run without --new gives null for the uid. It must not mark message 3 as seen either,
    // because the later --new run still expects to count it as new.
    CliRun listed = RunCli("get --address alice@example.test --json " + Routes(), environment);
    ASSERT_EQ(listed.status, 0) << listed.output;
    for (const nlohmann::json& message : JsonLines(listed.output)) EXPECT_TRUE(message["uid"].is_null()) << "no ids asked";
    // A state folder of its own makes all three messages new to this run and leaves the first
    // folder's list untouched. With the shared folder, message 3 would count as seen from here on
    // and the later counts would fail.
    CliRun asked = RunCli("get --address alice@example.test --new --json " + Routes(),
                          "TESSALINE_PASSWORD=secret XDG_STATE_HOME=" + state + "-json");
    ASSERT_EQ(asked.status, 0) << asked.output;
    const std::vector<nlohmann::json> withIds = JsonLines(asked.output);
    ASSERT_EQ(withIds.size(), 3u) << asked.output;
    for (const nlohmann::json& message : withIds)
        EXPECT_TRUE(message["uid"].is_string() && !message["uid"].get<std::string>().empty()) << message;
    std::filesystem::remove_all(state + "-json");
    // The bare list deletes nothing: it keeps the mail nowhere.
    CliRun refused = RunCli("get --address alice@example.test --new --delete " + Routes(), environment);
    // Status 2 marks a refusal of the command line itself. The message count after it confirms
    // that the mailbox was not touched.
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("--maildir DIR"), std::string::npos) << refused.output;
    EXPECT_EQ(servers.StoredMessages().size(), 3u);
    // --all prints the messages in full, and with that --delete is accepted. Only message 3 is
    // new, so it alone is printed and deleted, although --all might suggest the whole mailbox.
    CliRun arrived = RunCli("get --address alice@example.test --new --delete --all " + Routes(), environment);
    ASSERT_EQ(arrived.status, 0) << arrived.output;
    EXPECT_NE(arrived.output.find("1 new message, 2 seen before\n"), std::string::npos) << arrived.output;
    EXPECT_NE(arrived.output.find("deleted on the server: 3\n"), std::string::npos) << arrived.output;
    EXPECT_NE(arrived.output.find("Subject: three\n\nthree\n"), std::string::npos) << arrived.output;
    EXPECT_EQ(servers.StoredMessages().size(), 2u) << "the two seen before stay on the server";

    // The same again: message 3 is gone and its id forgotten; 1 and 2 are still known.
    CliRun after = RunCli("get --address alice@example.test --new " + Routes(), environment);
    ASSERT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.output.find("0 new messages, 2 seen before\n"), std::string::npos) << after.output;
    std::ifstream kept(file);
    int ids = 0;
    // Lines that begin with # are not ids. The comparison adds 1 for each other line, so the sum
    // is the number of remembered messages: 1 and 2, with 3 dropped after its deletion.
    for (std::string line; std::getline(kept, line);) ids += !line.starts_with("#");
    EXPECT_EQ(ids, 2);

    // Without --new every message comes, and the list stays as it was.
    CliRun all = RunCli("get --address alice@example.test " + Routes(), environment);
    EXPECT_NE(all.output.find("2 messages\n"), std::string::npos) << all.output;
    std::filesystem::remove_all(state);
}

// A sender's escape sequences (here a window title and a colour, hidden in an encoded Subject,
// and one in the text) are shown on the terminal, never sent to it; --raw stays exact.
TEST_F(Cli, EscapeSequencesFromAMessageAreShownNotObeyed) {
    // The escape byte is written as \x1b in the body, and the bracket after it ends the hex escape
    // because it is no hex digit. Deliver puts the message straight on the server, so the bytes do
    // not pass through the program's own send.
    servers.Deliver("1.esc", "From: Eve <eve@example.test>\nSubject: =?UTF-8?B?G10wO3B3bmVkBxtbMzFtcmVk?=\n\n"
                             "text \x1b[8mhidden\n");
    const std::string password = "TESSALINE_PASSWORD=secret";
    // The three modes print through different views, and the message must be harmless in each of
    // them, so the check is for the bare escape byte anywhere in the output.
    for (const char* mode : {"--show 1", "--all", "--list"}) {
        const CliRun shown = RunCli(std::string("get --address alice@example.test ") + mode + " " + Routes(), password);
        ASSERT_EQ(shown.status, 0) << shown.output;
        EXPECT_EQ(shown.output.find('\x1b'), std::string::npos) << mode << ": " << shown.output;
    }
    const CliRun decoded = RunCli("get --address alice@example.test --show 1 " + Routes(), password);
    // Control characters come out in caret notation: escape as ^[ and bell as ^G. An escape
    // followed by "[31m" therefore reads "^[[31m", where the second bracket belongs to the
    // message.
    EXPECT_NE(decoded.output.find("Subject: ^[]0;pwned^G^[[31mred\n"), std::string::npos) << decoded.output;
    EXPECT_NE(decoded.output.find("text ^[[8mhidden\n"), std::string::npos) << decoded.output;
    const CliRun raw = RunCli("get --address alice@example.test --show 1 --raw " + Routes(), password);
    EXPECT_NE(raw.output.find("text \x1b[8mhidden"), std::string::npos) << "--raw prints the message as it is";
}

TEST_F(Cli, ShowsLinesOfDotsAsTheyWereSent) {
    // A line with a single dot ends a message in SMTP and a reply in POP3, so a sender doubles a
    // leading dot and the receiver takes one away again. The text has lines that begin with one,
    // two and three dots, so a step left out or done twice at either end cuts the text short or
    // changes the number of dots.
    const std::string text = "a\n..two dots\n...\n.\nz";
    CliRun sent = RunCli("send --from alice@example.test --to alice@example.test --subject dots --text '" + text + "' " +
                         Routes());
    ASSERT_EQ(sent.status, 0) << sent.output;
    CliRun shown = RunCli("get --address alice@example.test --show 1 " + Routes(), "TESSALINE_PASSWORD=secret");
    ASSERT_EQ(shown.status, 0) << shown.output;
    // The match starts with the blank line that ends the headers, so the body is checked from its
    // first character. The newline after z was not in the text given and is added on the way.
    EXPECT_NE(shown.output.find("\n\na\n..two dots\n...\n.\nz\n"), std::string::npos) << shown.output;
}

// The internet message the CLI sends by default, through aiosmtpd and back from Dovecot: the
// decoded view, one JSON object a line, the attachments saved byte for byte, the raw message.
std::string Sha256Hex(const std::string& bytes) {
    // The buffer has room for the longest digest the library knows, and length is set to the bytes
    // really written, 32 for SHA-256, which gives 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // The upper four bits come first, then the lower four: a byte 0xA3 gives "a" and then "3". The
    // bytes are unsigned, so the shift cannot produce a negative index.
    for (unsigned int i = 0; i < length; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
    return hex;
}

std::string ReadFile(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string, so a missing file shows up as a difference in the caller's comparison.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::set<std::string> FilesIn(const std::filesystem::path& dir) {
    // Names only, without the path and without looking into subfolders, though a subfolder's own
    // name is included. The set makes comparisons independent of the order in which the system
    // lists entries.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST_F(Cli, SendsAttachmentsAndGetsThemBackAsJsonFilesAndRaw) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cli_attach_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "out");
    // Eight rounds of the 256 byte values make 2048 bytes, the size the decoded view is expected
    // to print further down. NUL, CR, LF and bytes above 127 are among them, so any treatment as
    // text would damage the file.
    std::string everyByte;
    for (int round = 0; round < 8; ++round)
        for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
    // The stream is a temporary that is closed at the end of the statement, so the content is on
    // disk before the program reads it.
    std::ofstream(dir / "blob.bin", std::ios::binary) << everyByte;
    // The leading dot and the mixed line endings must survive both servers. The length is 6 + 2 +
    // 6 + 1 = 15 bytes, the size expected in the JSON.
    std::ofstream(dir / "notes.txt", std::ios::binary) << ".first\r\nsecond\n";

    // The literal is broken before the "e" because that letter is a hex digit and would otherwise
    // be read as part of the escape \x9F.
    CliRun sent = RunCli("send --from alice@example.test --to alice@example.test --from-name 'J\xC3\xBCrgen' "
                         "--subject 'Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC' --text 'Hallo\n.dot\nend' --attach " +
                         (dir / "blob.bin").string() + " --attach " + (dir / "notes.txt").string() + " " + Routes());
    ASSERT_EQ(sent.status, 0) << sent.output;
    // The match holds iterators into sent.output and not a copy, so sent must stay alive and
    // unchanged until id is used for the last time, in the check of the raw message.
    std::smatch id;
    ASSERT_TRUE(std::regex_search(sent.output, id, std::regex("message-id: <([0-9a-f]{32}@example\\.test)>\n")))
        << sent.output;

    const std::string password = "TESSALINE_PASSWORD=secret";
    CliRun json = RunCli("get --address alice@example.test --json " + Routes(), password);
    ASSERT_EQ(json.status, 0) << json.output;
    const std::vector<nlohmann::json> objects = JsonLines(json.output);
    ASSERT_EQ(objects.size(), 1u) << json.output;
    const nlohmann::json& message = objects[0];
    EXPECT_EQ(message["number"], 1);
    EXPECT_TRUE(message["uid"].is_null());
    // The time is that of the real run, so only its form is checked: date, time and a numeric
    // offset such as +00:00.
    EXPECT_TRUE(std::regex_match(message["date"].get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d")))
        << message["date"];
    EXPECT_EQ(message["from"], nlohmann::json({{"name", "J\xC3\xBCrgen"}, {"address", "alice@example.test"}}));
    // A recipient without a display name still has the name key, with an empty string. The call to
    // array keeps the outer list an array, because the library turns a brace list of pairs that
    // start with a string into an object.
    EXPECT_EQ(message["to"], nlohmann::json::array({{{"name", ""}, {"address", "alice@example.test"}}}));
    EXPECT_EQ(message["subject"], "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
    EXPECT_EQ(message["text"], "Hallo\n.dot\nend\n");
    // Size and hash are those of the decoded files, not of their base64 form in the message. The
    // second file also shows that its CR LF and its plain LF both came through unchanged.
    const nlohmann::json expected = nlohmann::json::array(
        {{{"filename", "blob.bin"}, {"contentType", "application/octet-stream"}, {"size", everyByte.size()},
          {"sha256", Sha256Hex(everyByte)}},
         {{"filename", "notes.txt"}, {"contentType", "text/plain"}, {"size", 15}, {"sha256", Sha256Hex(".first\r\nsecond\n")}}});
    EXPECT_EQ(message["attachments"], expected);

    // Twice into the same folder: the second run never overwrites the first one's files.
    for (int run = 0; run < 2; ++run) {
        CliRun saved = RunCli("get --address alice@example.test --save-attachments " + (dir / "out").string() + " " +
                                  Routes(), password);
        ASSERT_EQ(saved.status, 0) << saved.output;
    }
    // The number for a name already taken goes before the extension, so "blob.bin" becomes "blob
    // (2).bin" and keeps its type. The contents are compared as well, since the right names could
    // still hold wrong bytes.
    EXPECT_EQ(FilesIn(dir / "out"), (std::set<std::string>{"blob.bin", "blob (2).bin", "notes.txt", "notes (2).txt"}));
    for (const char* name : {"blob.bin", "blob (2).bin"}) EXPECT_EQ(ReadFile(dir / "out" / name), everyByte) << name;
    EXPECT_EQ(ReadFile(dir / "out" / "notes.txt"), ".first\r\nsecond\n");

    CliRun raw = RunCli("get --address alice@example.test --show 1 --raw " + Routes(), password);
    ASSERT_EQ(raw.status, 0) << raw.output;
    // The id printed by send must be the one in the stored message, which shows that it was
    // neither replaced nor dropped on the way.
    EXPECT_NE(raw.output.find("Message-Id: <" + id[1].str() + ">"), std::string::npos) << raw.output;
    EXPECT_NE(raw.output.find("Content-Transfer-Encoding: base64"), std::string::npos) << raw.output;

    CliRun shown = RunCli("get --address alice@example.test --show 1 " + Routes(), password);
    EXPECT_NE(shown.output.find("From: J\xC3\xBCrgen <alice@example.test>\n"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("Attachment: blob.bin (application/octet-stream, 2048 bytes)\n"), std::string::npos)
        << shown.output;
    std::filesystem::remove_all(dir);
}

// File names from a message are the sender's: whatever they say, a file lands in the folder
// named, visible, without control characters.
TEST_F(Cli, SavedAttachmentsStayInTheirFolderWhateverTheyAreCalled) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cli_names_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "out");
    // Each part starts with the line "--b" and the message ends with "--b--", which is added only
    // when the message is delivered, after the loop has appended the attachments.
    std::string message =
        "From: m@example.test\nTo: alice@example.test\nSubject: files\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nsee the files\n";
    // Slashes and backslashes become underscores and leading dots are dropped: "../../escape.txt"
    // turns into ".._.._escape.txt" and then "_.._escape.txt". The percent codes %07 and %0A stand
    // for two control characters, which come out as one underscore. A name of dots alone has
    // nothing left and becomes "attachment". The backslash is doubled once for C++ and once for
    // the quoted header value, so the name meant is dir\win.txt.
    for (const char* disposition : {"filename=\"../../escape.txt\"", "filename=\".profile\"",
                                    "filename*=utf-8''bell%07%0Aname.txt", "filename=\"...\"",
                                    "filename=\"dir\\\\win.txt\""})
        message += std::string("--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; ") +
                   disposition + "\n\nbytes\n";
    servers.Deliver("1.hostile", message + "--b--\n");

    CliRun saved = RunCli("get --address alice@example.test --save-attachments " + (dir / "out").string() + " " +
                              Routes(), "TESSALINE_PASSWORD=secret");
    ASSERT_EQ(saved.status, 0) << saved.output;
    EXPECT_EQ(FilesIn(dir / "out"), (std::set<std::string>{"_.._escape.txt", "profile", "bell_name.txt",
                                                          "attachment", "dir_win.txt"}))
        << saved.output;
    EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"out"})) << "nothing outside the folder";
    std::filesystem::remove_all(dir);
}

// A file of many pieces comes out whole whether it is hashed (--json) or saved, read from the
// message one piece at a time; a text past 16 MB is shown up to a line within it, with a note.
TEST_F(Cli, LargeFilesAreHashedAndSavedWholeAndALongTextIsCut) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cli_large_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string file;
    // Because 131 is odd, the sequence passes through all 256 byte values before it repeats: 0,
    // 131, 6 and so on. The largest product, 299999 * 131, still fits in an int.
    for (int i = 0; i < 300000; ++i) file += static_cast<char>((i * 131) % 256);
    std::string encoded;
    const std::string base64 = text::Base64(file);
    // MIME allows at most 76 characters in a line of base64. The 300000 bytes become 400000
    // characters, so 5263 full lines and a last one of 12.
    for (std::size_t at = 0; at < base64.size(); at += 76) encoded += base64.substr(at, 76) + "\n";
    // Each line carries the offset at which it starts, so a piece lost, repeated or moved makes
    // the text differ. It grows to at least 17 MiB, which is past the limit of 16777216 bytes.
    std::string text;
    while (text.size() < (17u << 20)) text += "a line of the long text, " + std::to_string(text.size()) + "\n";
    servers.Deliver("1.large", "From: m@example.test\nTo: alice@example.test\nSubject: large\nMIME-Version: 1.0\n"
                               "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n" + text +
                               "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=big.bin\n"
                               "Content-Transfer-Encoding: base64\n\n" + encoded + "--b--\n");
    const std::string password = "TESSALINE_PASSWORD=secret";

    CliRun json = RunCli("get --address alice@example.test --json " + Routes(), password);
    // Only the start of the output goes into the failure message, as the whole holds more than 15
    // MiB of text.
    ASSERT_EQ(json.status, 0) << json.output.substr(0, 2000);
    const std::vector<nlohmann::json> objects = JsonLines(json.output);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["attachments"], nlohmann::json::array({{{"filename", "big.bin"}, {"contentType", "application/octet-stream"},
                                                                 {"size", file.size()}, {"sha256", Sha256Hex(file)}}}));
    // The four checks together pin down the cut: no more than the limit, not much less either, an
    // exact beginning of the original, and an end at a line break and not inside a line.
    const std::string shownText = objects[0]["text"];
    EXPECT_LE(shownText.size(), 16u << 20);
    EXPECT_GT(shownText.size(), 15u << 20);
    EXPECT_EQ(shownText, text.substr(0, shownText.size()));
    EXPECT_EQ(shownText.back(), '\n');
    EXPECT_NE(json.output.find("tessaline: message 1: the text is longer than 16777216 bytes"), std::string::npos);

    CliRun saved = RunCli("get --address alice@example.test --save-attachments " + dir.string() + " " + Routes(), password);
    ASSERT_EQ(saved.status, 0) << saved.output;
    // A comparison inside EXPECT_TRUE reports only that the files differ. EXPECT_EQ would print
    // both of them, 300000 bytes each.
    EXPECT_TRUE(ReadFile(dir / "big.bin") == file);
    std::filesystem::remove_all(dir);
}

TEST_F(Cli, ReadsThePasswordFromAFile) {
    std::string file = ::testing::TempDir() + "tessaline-password";
    // The newline at the end is not part of the password: the login succeeds only if it is
    // removed.
    std::ofstream(file) << "secret\n";
    // The first mode lets only the owner read the file, the second lets everyone. An open file
    // brings a warning but no failure, so the status is 0 in both rounds.
    for (auto [mode, warned] : {std::pair{0600, false}, {0644, true}}) {
        // The mode is set explicitly because the one a new file gets depends on the umask of the
        // test process.
        ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
        // This command also covers the --name=value form of options and --from in place of
        // --address for get.
        CliRun run = RunCli("get --from=alice@example.test --pipelining=on --password-file " + file + " " + Routes());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("others can read the password file") != std::string::npos, warned) << run.output;
    }
    std::remove(file.c_str());
}

TEST_F(Cli, AFailureNamesWhatTheCommandLineMayHaveGotWrong) {
    // A route for a port the control never dials: it dials the real name, which does not resolve.
    CliRun typo = RunCli("get --address alice@example.test --timeout 5 --route mail.example.test:111=127.0.0.1:" +
                             std::to_string(servers.Pop3Port()),
                         "TESSALINE_PASSWORD=secret");
    EXPECT_EQ(typo.status, 4) << typo.output;
    // The note repeats the route as it was typed and names the host and port that were dialled, so
    // 111 and 110 can be compared at a glance.
    EXPECT_NE(typo.output.find("note: --route mail.example.test:111=127.0.0.1:" + std::to_string(servers.Pop3Port()) +
                               " matched no connection (the control dialled mail.example.test:110)"),
              std::string::npos)
        << typo.output;

    // TLS asked of a port that speaks plain POP3.
    CliRun plain = RunCli("get --tls --address alice@example.test --timeout 5 --route mail.example.test:995=127.0.0.1:" +
                              std::to_string(servers.Pop3Port()),
                          "TESSALINE_PASSWORD=secret");
    // With --tls the port is 995, so the route does match here and the connection is made. It is
    // the handshake that fails, which is still status 4.
    EXPECT_EQ(plain.status, 4) << plain.output;
    EXPECT_NE(plain.output.find("does not speak TLS on mail.example.test:995; where it offers STARTTLS or STLS on its "
                                "plain port, try --starttls"),
              std::string::npos)
        << plain.output;
}

TEST_F(Cli, AWrongPasswordIsARefusalAndNeverShown) {
    // An unusual word, so that finding it anywhere in the output can only mean that the password
    // was shown. Both trace options are on to give it the most chances to appear.
    const std::string password = "wrong-pass-9d2c";
    CliRun run = RunCli("get --address alice@example.test --trace --trace-text " + Routes(),
                     "TESSALINE_PASSWORD=" + password);
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("refused the password: -ERR"), std::string::npos) << run.output;
    // The mask is eight stars for a password of 15 characters, so it does not give away the
    // length.
    EXPECT_NE(run.output.find("POP3 > PASS ********"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(password), std::string::npos) << run.output;
}

TEST_F(Cli, AServerThatIsNotThereIsANetworkFailure) {
    // Nothing listens on this port, so the connection is refused at once and the test does not
    // have to wait for a timeout.
    std::uint16_t nobody = FreePort();
    CliRun run = RunCli("get --address alice@example.test --route mail.example.test:110=127.0.0.1:" +
                         std::to_string(nobody),
                     "TESSALINE_PASSWORD=secret");
    EXPECT_EQ(run.status, 4) << run.output;
    // The message gives the name that was asked for and the address it was routed to, since either
    // can be the mistake.
    EXPECT_NE(run.output.find("cannot connect to mail.example.test:110 (routed to 127.0.0.1:" +
                              std::to_string(nobody) + "): Connection refused"),
              std::string::npos)
        << run.output;

    CliRun send = RunCli("send --from alice@example.test --to bob@example.test --subject s --text t "
                      "--route mail.example.test:25=127.0.0.1:" + std::to_string(nobody));
    EXPECT_EQ(send.status, 4) << send.output;
}

TEST_F(Cli, UsageErrorsAndHelp) {
    // Each row holds the words of a command, the expected exit status and a piece of the expected
    // output. The rows carry no route, and the mistakes are to be found before any connection is
    // made. An address like a@b is enough for rows whose mistake lies elsewhere.
    struct Case {
        const char* words;
        int status;
        const char* says;
    } cases[] = {
        {"", 2, "usage: tessaline send|get"},
        {"send --help", 0, "usage: tessaline send --from ADDRESS"},
        {"get --help", 0, "usage: tessaline get --address ADDRESS"},
        {"send --to a@b --subject s --text t", 2, "--from is required"},
        {"get", 2, "--address is required"},
        {"get --address a@b --show zero", 2, "--show wants a message number"},
        {"get --address a@b --timeout soon", 2, "--timeout wants a whole number"},
        {"get --address a@b --route nowhere", 2, "--route wants HOST:PORT=HOST2:PORT2"},
        {"get --address a@b --password secret", 2, "unknown option --password"},
        {"get --address nobody --password-file /dev/null", 2, "has no \"@\""},
        {"get --address a@b --tls --starttls", 2, "choose one of --tls and --starttls"},
        {"get --address a@b --password-file /dev/null --cafile /nonexistent", 2, "Options::caFile names"},
        {"--version", 0, "tessaline 0."},
        {"fetch --address a@b", 2, "unknown command \"fetch\""},
        {"send --help", 0, "1 other failure, 2 usage"},
        {"get --address=a@b --timeout=soon", 2, "--timeout wants a whole number"},
        {"get --address a@b --timeout 0", 2, "from 1 to 86400"},
        {"get --address a@b --delete=yes", 2, "--delete takes no value"},
        {"get --from a@b --address c@d", 2, "two addresses"},
        {"get --from nobody --password-file /dev/null", 2, "has no \"@\""},
        {"get --address a@b --pipelining sometimes", 2, "--pipelining wants off, auto or on"},
        {"send --from nobody --to a@b --subject s --text t", 2, "--from wants an address with an \"@\""},
        {"send --from a@b --to nobody --subject s --text t", 2, "--to wants an address with an \"@\""},
        {"send --from a@b --to c@d --subject s --text t --raw --attach /dev/null", 2, "no --from-name, no --attach"},
        {"send --from a@b --to c@d --subject s --text t --attach /nonexistent", 2, "cannot read the file to attach"},
        {"get --address a@b --raw --json", 2, "choose one of --raw and --json"},
        {"get --address a@b --list --json", 2, "--list prints the table"},
        {"get --address a@b --delete", 2, "keep it with --maildir DIR"},
        {"get --address a@b --keep-days 3", 2, "--keep-days deletes mail once it has been kept"},
        {"get --address a@b --maildir x --mbox y", 2, "choose one of --maildir, --mbox and --mda"},
        {"get --address a@b --maildir x --keep-days 3 --delete", 2, "choose one of --delete (now) and --keep-days"},
        {"get --address a@b --maildir x --keep-days -1", 2, "--keep-days wants a whole number of days"},
        {"get --address a@b --max-size 10Q", 2, "--max-size wants a size in bytes"},
        {"get --address a@b --mailDir x", 2, "unknown option --mailDir (did you mean --maildir?)"},
        {"send --from a@b --to c@d --subject s --text t --form-name x", 2, "(did you mean --from-name?)"},
    };
    // The checks are EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the
    // words are printed to tell which row failed.
    for (const Case& c : cases) {
        CliRun run = RunCli(c.words);
        EXPECT_EQ(run.status, c.status) << c.words << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.words << "\n" << run.output;
    }
}

// One POP3 connection on loopback, answered from a list: the greeting, then one reply for each
// line the client sends. Every wait is bounded, so a client that stops short ends it too.
class ScriptedPop3 {
public:
    // ListenOnLoopback fills in port_, so the port is known and open before the constructor
    // returns and a client may connect even before the thread reaches accept. The replies are
    // moved into the thread's own function object and do not depend on the caller's list.
    explicit ScriptedPop3(std::vector<std::string> replies)
        : listener_(ListenOnLoopback(SOCK_STREAM, port_)), thread_([this, r = std::move(replies)] { Serve(r); }) {}
    // The thread still uses the listener, so it must have ended before the descriptor is closed.
    // The join can last as long as the waits in Serve, up to 10 seconds if no client ever
    // connects.
    ~ScriptedPop3() {
        thread_.join();
        close(listener_);
    }
    std::uint16_t Port() const { return port_; }

private:
    static bool Readable(int fd) {
        // Waits at most 10 seconds. A timeout gives 0 and an error -1, so both count as not
        // readable.
        pollfd ready{fd, POLLIN, 0};
        return poll(&ready, 1, 10'000) == 1;
    }
    // Reads until the client has sent `count` lines in all; false when it stops first.
    static bool AwaitLines(int connection, std::string& received, std::size_t count) {
        // Counts the lines in everything received so far, not in the latest read. A line end split
        // between two reads is therefore still found, and several lines that arrive together count
        // at once.
        auto lines = [&] {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = received.find("\r\n", at)) != std::string::npos; at += 2) ++n;
            return n;
        };
        char buffer[512];
        while (lines() < count) {
            // A timeout is turned into 0, the same value read gives when the client has closed, so
            // one test covers timeout, end and error.
            const ssize_t n = Readable(connection) ? read(connection, buffer, sizeof buffer) : 0;
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reply i is sent once i lines have come in all: the greeting, number 0, needs none, and reply
    // 2 waits for the second line. The text of the lines is not looked at, so the script fits only
    // a client that sends the expected number of commands.
    void Serve(const std::vector<std::string>& replies) {
        if (!Readable(listener_)) return;
        const int connection = accept(listener_, nullptr, nullptr);
        std::string received;
        for (std::size_t i = 0; i < replies.size() && AwaitLines(connection, received, i); ++i)
            if (write(connection, replies[i].data(), replies[i].size()) < 0) break;
        close(connection);
    }

    // The order of these three members matters, as they are initialised in the order declared. The
    // port must exist before the listener writes to it, and the thread must come last because it
    // uses the listener at once. If port_ stood after listener_, its initial 0 would overwrite the
    // real port.
    std::uint16_t port_ = 0;
    int listener_;
    std::thread thread_;
};

TEST(CliStatus, AMailboxInUseIsABusyServer) {
    // The replies answer, in turn, the connection, the user name, the password and the goodbye.
    // --no-pipelining is needed for this count: a CAPA command would take one of the replies and
    // move the rest by one.
    ScriptedPop3 server({"+OK ready\r\n", "+OK\r\n", "-ERR [IN-USE] Mailbox in use\r\n", "+OK bye\r\n"});
    CliRun run = RunCli("get --no-pipelining --timeout 10 --address alice@example.test --route mail.example.test:110=127.0.0.1:" +
                            std::to_string(server.Port()),
                        "TESSALINE_PASSWORD=secret");
    // The password was refused here too in the protocol's terms, but the [IN-USE] code makes it
    // status 5, to be tried again later, and not 3 as for a wrong password.
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_NE(run.output.find("try later ([IN-USE] Mailbox in use)"), std::string::npos) << run.output;
}

// Routes each usual port to the test listener of the matching kind, for instance
// mail.example.test:995 to the port called "pop3s". The options under test thus choose the
// listener: --tls leads to 465 or 995 and --starttls to 25 or 110, and a wrong choice of port
// meets the wrong kind of server.
class CliTls : public WithTlsMailServers {
protected:
    std::string Routes() const {
        std::string routes = "--timeout 10";
        for (auto [from, to] : {std::pair{"25", "starttls"}, {"465", "smtps"}, {"110", "pop3"}, {"995", "pop3s"}})
            routes += std::string(" --route mail.example.test:") + from + "=127.0.0.1:" + std::to_string(servers.Port(to));
        return routes;
    }
};

TEST_F(CliTls, SendsWithStartTlsAndAuthThenGetsOverTls) {
    const std::string password = "TESSALINE_PASSWORD=secret";
    // The certificates are issued by a test authority, so --cafile must name it for the
    // verification to succeed.
    CliRun sent = RunCli("send --starttls --smtp-user alice --cafile " + servers.CaFile() +
                             " --from alice@example.test --to alice@example.test --subject 'Over TLS' --text hi --trace " +
                             Routes(),
                         password);
    ASSERT_EQ(sent.status, 0) << sent.output;
    // The trace shows that the login took place while its content is masked, and the plain
    // password must not appear anywhere else in the output.
    EXPECT_NE(sent.output.find("SMTP > AUTH PLAIN ********"), std::string::npos) << sent.output;
    EXPECT_EQ(sent.output.find("secret"), std::string::npos) << sent.output;

    // The same message is listed over both kinds of connection: TLS from the start on port 995,
    // and an upgrade after a plain start on port 110.
    for (const char* mode : {"--tls", "--starttls"}) {
        CliRun listed = RunCli(std::string("get ") + mode + " --cafile " + servers.CaFile() +
                                   " --address alice@example.test --list " + Routes(),
                               password);
        ASSERT_EQ(listed.status, 0) << mode << "\n" << listed.output;
        EXPECT_NE(listed.output.find("\tOver TLS\n"), std::string::npos) << mode << "\n" << listed.output;
    }
}

TEST_F(CliTls, AServerThatWantsAuthenticationSaysHowToGiveIt) {
    // No user name is given, so the server answers with 530. That counts as a refusal, status 3,
    // and the output adds which option would help.
    CliRun sent = RunCli("send --tls --cafile " + servers.CaFile() +
                             " --from alice@example.test --to alice@example.test --subject s --text t " + Routes());
    EXPECT_EQ(sent.status, 3) << sent.output;
    EXPECT_NE(sent.output.find("530"), std::string::npos) << sent.output;
    EXPECT_NE(sent.output.find("note: the server wants authentication: give --smtp-user NAME"), std::string::npos)
        << sent.output;
}

// An address whose "mail." server would carry no certificate for it: the chosen servers are the
// ones dialled and checked.
TEST_F(CliTls, ChosenServersAreDialledAndChecked) {
    const std::string password = "TESSALINE_PASSWORD=secret";
    // The routes cover only the chosen servers, 587 for sending and 995 for getting. A program
    // that went by the address and dialled mail.provider.test would find no route and fail.
    const std::string routes = " --timeout 10 --route mail.example.test:587=127.0.0.1:" +
                               std::to_string(servers.Port("starttls")) + " --route mail.example.test:995=127.0.0.1:" +
                               std::to_string(servers.Port("pop3s"));
    CliRun sent = RunCli("send --starttls --smtp-server mail.example.test:587 --smtp-user alice --cafile " +
                             servers.CaFile() + " --from alice@provider.test --to alice@example.test --subject Chosen --text hi" +
                             routes,
                         password);
    ASSERT_EQ(sent.status, 0) << sent.output;
    EXPECT_NE(sent.output.find("sent: mail.example.test:587"), std::string::npos) << sent.output;

    CliRun listed = RunCli("get --tls --pop3-server mail.example.test --cafile " + servers.CaFile() +
                               " --address alice@provider.test --list" + routes,
                           password);
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("\tChosen\n"), std::string::npos) << listed.output;

    // The route leads to the same server as in the run before, and the authority is the same. Only
    // the name differs, as it is now derived from the address, so the failure comes from the name
    // check alone.
    CliRun unchosen = RunCli("get --tls --cafile " + servers.CaFile() +
                                 " --address alice@provider.test --route mail.provider.test:995=127.0.0.1:" +
                                 std::to_string(servers.Port("pop3s")),
                             password);
    EXPECT_EQ(unchosen.status, 4) << "the certificate names mail.example.test, not mail.provider.test\n" << unchosen.output;
    // A port above 65535 is a usage error.
    EXPECT_EQ(RunCli("get --address a@b --pop3-server host:99999").status, 2);
}

TEST_F(CliTls, ARefusedCertificateIsANetworkFailureWithItsReason) {
    const std::string password = "TESSALINE_PASSWORD=secret";
    // This authority did not issue the server's certificate, so the chain cannot be verified
    // although the server name is right.
    CliRun refused = RunCli("get --tls --cafile " + servers.RogueCaFile() + " --address alice@example.test " + Routes(),
                            password);
    EXPECT_EQ(refused.status, 4) << refused.output;
    EXPECT_NE(refused.output.find("certificate verify failed: unable to get local issuer certificate"), std::string::npos)
        << refused.output;

    // The same wrong authority file is given again, so the success is due to the skip option
    // alone. The lack of verification must show twice, in the trace and as a warning.
    CliRun insecure = RunCli("get --tls --insecure-skip-verify --cafile " + servers.RogueCaFile() +
                                 " --address alice@example.test --trace " + Routes(),
                             password);
    EXPECT_EQ(insecure.status, 0) << insecure.output;
    EXPECT_NE(insecure.output.find("certificate NOT verified"), std::string::npos) << insecure.output;
    EXPECT_NE(insecure.output.find("warning: --insecure-skip-verify"), std::string::npos) << insecure.output;
}

// A password goes in the clear only to this machine or a name kept for tests, by the name given:
// a real name is refused before anything is asked for or dialled, whatever a --route makes of
// it, until --insecure-plain allows it; TLS, or a loopback address, needs no allowance.
TEST_F(Cli, APasswordGoesInTheClearOnlyWhereAllowed) {
    std::uint16_t watchedPort = 0;
    // The listener does not block, so that accept further down returns at once with -1 when nobody
    // has connected, where it would otherwise wait for ever.
    const int watched = ListenOnLoopback(SOCK_STREAM | SOCK_NONBLOCK, watchedPort);
    // Both plain ports lead to the watched listener. If the program dialled in spite of the
    // refusal, the connection would wait in the listener's queue and accept would find it.
    const std::string toWatched = " --timeout 5 --route mail.mydomain.net:110=127.0.0.1:" + std::to_string(watchedPort) +
                                  " --route mail.mydomain.net:25=127.0.0.1:" + std::to_string(watchedPort);
    const std::string password = "TESSALINE_PASSWORD=secret";
    const auto says = [](const CliRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; };
    // The second row has a harmless address but a chosen server with a real name, so the server's
    // name decides. The last two rows show that --insecure-auth-without-tls does not stand in for
    // --insecure-plain.
    const struct {
        std::string words;
        std::string says;
    } refusals[] = {
        {"get --address alice@mydomain.net", "mail.mydomain.net:110 is a plain connection"},
        {"get --address alice@example.test --pop3-server mail.mydomain.net", "mail.mydomain.net:110 is a plain connection"},
        {"get --address alice@mydomain.net --pop3-login plain --insecure-auth-without-tls", "in the clear"},
        {"send --from alice@mydomain.net --to bob@example.test --subject s --text t --smtp-user alice "
         "--insecure-auth-without-tls",
         "mail.mydomain.net:25 is a plain connection"},
    };
    for (const auto& refusal : refusals) {
        const CliRun run = RunCli(refusal.words + toWatched, password);
        EXPECT_EQ(run.status, 2) << refusal.words << "\n" << run.output;
        EXPECT_TRUE(says(run, refusal.says)) << refusal.words << "\n" << run.output;
        EXPECT_TRUE(says(run, "add --tls or --starttls, or let --discover find the provider's secure server")) << run.output;
        EXPECT_TRUE(says(run, "--insecure-plain")) << run.output;
        EXPECT_EQ(run.output.find("secret"), std::string::npos) << run.output;
    }
    // This belongs after the loop and before the close, so that one call covers all the refused
    // commands.
    EXPECT_LT(accept(watched, nullptr, nullptr), 0) << "nothing connected: no password went anywhere";
    close(watched);

    // The same host name now leads to the real test server, so a status of 0 means that the login
    // went through and not merely that the refusal was lifted.
    const std::string toServer = " --timeout 10 --route mail.mydomain.net:110=127.0.0.1:" + std::to_string(servers.Pop3Port());
    const CliRun allowed = RunCli("get --address alice@mydomain.net --insecure-plain --list" + toServer, password);
    EXPECT_EQ(allowed.status, 0) << "the server took the password: " << allowed.output;
    EXPECT_TRUE(says(allowed, "warning: --insecure-plain: the password goes to mail.mydomain.net:110 in the clear"))
        << allowed.output;
    // The address is typed as the server itself and not reached through a route, so it counts as
    // loopback and needs neither the option nor its warning.
    const CliRun loopback =
        RunCli("get --address alice@mydomain.net --list --pop3-server 127.0.0.1:" + std::to_string(servers.Pop3Port()), password);
    EXPECT_EQ(loopback.status, 0) << loopback.output;
    EXPECT_FALSE(says(loopback, "--insecure-plain")) << loopback.output;
}

// The token command's own failures are failures (status 1) that say how it ended: its exit
// status (127 with a hint only, as the command itself may say so), the signal that ended it, a
// program that cannot be run, no token at all. One that prints its token, closes its output and
// sleeps on is bound all the same: it ends at --timeout, and is gone afterwards.
TEST_F(Cli, TheTokenCommandIsBoundAndItsFailuresSayHowItEnded) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cli_token_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto script = [&dir](const std::string& name, const std::string& body) {
        const std::filesystem::path path = dir / name;
        // The temporary stream is closed at the end of the statement. A script still open for
        // writing could not be run, and it could not be run either without the execute permission
        // set next.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    const std::string get = "get --address alice@example.test --insecure-auth-without-tls --oauth2-token-command ";
    // A shell gives status 127 for a command it cannot find, and $$ is the script's own process
    // id, so killed.sh ends itself. silent.sh succeeds but prints nothing, which is still a
    // failure. The last file is never created, so here the start itself fails and there is no exit
    // status to report.
    const struct Case {
        std::string command;
        std::string says;
    } cases[] = {
        {script("three.sh", "exit 3\n"), "exited with status 3\n"},
        {script("missing.sh", "no-such-token-helper\n"), "exited with status 127 (not found?)\n"},
        {script("killed.sh", "kill -TERM $$\n"), "was ended by signal 15 (SIGTERM)\n"},
        {script("silent.sh", "exit 0\n"), "printed no token\n"},
        {(dir / "absent").string(), "could not be run: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(get + c.command + " " + Routes());
        EXPECT_EQ(run.status, 1) << c.command << "\n" << run.output;
        EXPECT_NE(run.output.find("tessaline: the token command \"" + c.command + "\" " + c.says), std::string::npos)
            << run.output;
    }

    const std::string pidFile = (dir / "pid").string();
    // The script notes its process id, prints a token and closes its output with "exec >&-", so a
    // reader sees the end of the output while the process sleeps on for 30 seconds. Waiting for
    // the end of the output alone would miss that it still runs.
    const std::string lingering = script("lingering.sh", "echo $$ >" + pidFile + "\necho token-1\nexec >&-\nsleep 30\n");
    const auto began = std::chrono::steady_clock::now();
    // The later --timeout takes the place of the 10 seconds in Routes, as the "2 s" in the
    // expected message confirms.
    const CliRun bound = RunCli(get + lingering + " " + Routes() + " --timeout 2");
    // Ten seconds leave a slow machine room above the 2 second limit and stay well below the 30
    // seconds of sleep, so the run cannot have waited for the script to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << bound.output;
    // A command that runs out of time gives status 4, unlike the failures in the table above,
    // which give 1.
    EXPECT_EQ(bound.status, 4) << bound.output;
    EXPECT_NE(bound.output.find("the token command \"" + lingering + "\" had not ended within 2 s (--timeout)"),
              std::string::npos)
        << bound.output;
    std::ifstream pidIn(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(pidIn >> pid) << "the command did not start";
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but has not been waited for still exists in this sense, so the program must both end the
    // command and collect it.
    EXPECT_NE(kill(pid, 0), 0) << "the command still runs";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::testing
