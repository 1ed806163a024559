// get keeping the mail against the real Dovecot: what the Maildir and the mbox hold byte for
// byte, and that nothing is deleted on the server that is not stored whole, whatever happens to
// the store or the program (an agent that fails, a full disk, a kill at any moment, two runs at
// once, a lock held by another writer, days passing, a reader that goes away).

#include <gtest/gtest.h>
#include <lockfile.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/cli_run.hpp"
#include "tests/support/python_reader.hpp"
#include "tests/support/servers.hpp"

extern char** environ;

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The texts of the files in a folder, in order of their texts.
std::vector<std::string> TextsIn(const fs::path& folder) {
    std::vector<std::string> texts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) texts.push_back(Contents(entry.path()));
    std::sort(texts.begin(), texts.end());
    return texts;
}

class CliDelivery : public WithMailServers {
protected:
    void SetUp() override {
        WithMailServers::SetUp();
        std::string pattern = (fs::temp_directory_path() / "tessaline-keep-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Routes() const {
        return "--timeout 10 --route mail.example.test:110=127.0.0.1:" + std::to_string(servers.Pop3Port());
    }
    // The password, and a state folder of this test's own.
    std::string Environment() const { return "TESSALINE_PASSWORD=secret XDG_STATE_HOME=" + (dir_ / "state").string(); }
    CliRun Get(const std::string& words, const std::string& before = "") const {
        return RunCli("get --address alice@example.test " + words + " " + Routes(), Environment() + " " + before);
    }
    // n messages on the server, each named by its number; returned as they are stored.
    std::vector<std::string> Mailbox(int n, const std::string& body = "some text\n") {
        std::vector<std::string> texts;
        for (int i = 1; i <= n; ++i) {
            texts.push_back("From: bob@example.org\nSubject: m" + std::to_string(i) + "\n\n" + body);
            servers.Deliver(std::to_string(1000 + i) + ".m", texts.back());
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    fs::path dir_;
};

// Messages as Dovecot holds them reach the Maildir byte for byte (LF lines, dots as they were,
// a "From " line, 8-bit text); --delete then takes exactly those from the server, and the next
// run finds nothing new.
TEST_F(CliDelivery, TheMaildirHoldsEachMessageAsTheServerDid) {
    const std::vector<std::string> sent{
        "Subject: a\n\n.one dot\n..two dots\n.\nFrom the start\n",
        "Subject: b\nContent-Type: text/plain; charset=utf-8\n\nGr\xc3\xbc\xc3\x9f" "e\n",
        "Subject: c\n\nno line end at the end",
    };
    for (std::size_t i = 0; i < sent.size(); ++i) servers.Deliver(std::to_string(i + 1) + ".x", sent[i]);
    const fs::path box = dir_ / "Maildir";
    const CliRun kept = Get("--maildir " + box.string() + " --delete");
    ASSERT_EQ(kept.status, 0) << kept.output;
    EXPECT_NE(kept.output.find("deleted on the server: 1 2 3\n"), std::string::npos) << kept.output;
    std::vector<std::string> expected = sent;
    expected[2] += "\n";  // a message ends with a line end on the wire, and so in the store
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TextsIn(box / "new"), expected);
    EXPECT_TRUE(TextsIn(box / "tmp").empty());
    EXPECT_TRUE(servers.StoredMessages().empty());
    const CliRun again = Get("--maildir " + box.string() + " --delete");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("0 new messages"), std::string::npos) << again.output;
}

// The mbox, read back by Python's mailbox module: each message with its "From " line, and the
// body's From lines quoted as mboxrd quotes them. Without --delete the server keeps everything,
// and the next run adds nothing.
TEST_F(CliDelivery, TheMboxReadsBackInPython) {
    servers.Deliver("1.x", "Return-Path: <bob@example.org>\nSubject: a\n\nFrom here\n>From there\n");
    servers.Deliver("2.x", "Subject: b\n\nplain\n");
    const fs::path mbox = dir_ / "inbox";
    ASSERT_EQ(Get("--mbox " + mbox.string()).status, 0);
    ASSERT_EQ(Get("--mbox " + mbox.string()).status, 0);
    const fs::path script = dir_ / "read_mbox.py";
    std::ofstream(script) << "import json, mailbox, sys\n"
                             "box = mailbox.mbox(sys.argv[1], create=False)\n"
                             "print(json.dumps([{'from': box.get_message(k).get_from(),\n"
                             "                   'bytes': box.get_bytes(k).decode('latin-1')} for k in box.keys()]))\n";
    const nlohmann::json messages = ReadWithPythonScript(script.string(), Contents(mbox));
    ASSERT_EQ(messages.size(), 2u) << messages;
    EXPECT_TRUE(messages[0]["from"].get<std::string>().starts_with("bob@example.org ")) << messages;
    EXPECT_EQ(messages[0]["bytes"], "Return-Path: <bob@example.org>\nSubject: a\n\n>From here\n>>From there\n");
    EXPECT_TRUE(messages[1]["from"].get<std::string>().starts_with("MAILER-DAEMON ")) << messages;
    EXPECT_EQ(messages[1]["bytes"], "Subject: b\n\nplain\n");
    EXPECT_EQ(servers.StoredMessages().size(), 2u);
}

// An agent that refuses one message: that one stays on the server, the status says so and
// names it, the others are delivered and deleted.
TEST_F(CliDelivery, AnAgentFailingForOneMessageLeavesThatOneOnTheServer) {
    const std::vector<std::string> texts = Mailbox(3);
    const fs::path agent = dir_ / "agent.sh";
    const fs::path out = dir_ / "delivered";
    fs::create_directory(out);
    std::ofstream(agent) << "#!/bin/sh\nmessage=$(cat)\ncase \"$message\" in *'Subject: m2'*) exit 75;; esac\n"
                            "printf '%s\\n' \"$message\" > " << out.string() << "/$$\n";
    fs::permissions(agent, fs::perms::owner_all);
    const CliRun run = Get("--mda " + agent.string() + " --delete");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("not kept, left on the server: message 2: the delivery command"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("exit status 75"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("deleted on the server: 1 3\n"), std::string::npos) << run.output;
    EXPECT_EQ(servers.StoredMessages(), std::vector<std::string>{texts[1]});
    EXPECT_EQ(TextsIn(out), (std::vector<std::string>{texts[0], texts[2]}));
}

// A disk that fills up (a 1 MB tmpfs in a mount namespace of the run's own): the messages that
// fit are stored and deleted, the one that does not fit stays on the server, and no part of it
// is left in new/ or tmp/.
TEST_F(CliDelivery, AFullDiskDeletesNothingThatWasNotStored) {
    const std::string big(400 * 1024, 'x');
    Mailbox(3, big + "\n");
    const fs::path mount = dir_ / "small";
    fs::create_directory(mount);
    const std::string inside = "mount -t tmpfs -o size=1m tmpfs " + mount.string() + " || exit 99; env " + Environment() +
                               " " + TESSALINE_CLI + " get --address alice@example.test --maildir " + mount.string() +
                               "/box --delete " + Routes() + "; echo \"status=$?\"; wc -c " + mount.string() +
                               "/box/new/*; echo \"tmp=$(ls " + mount.string() + "/box/tmp | wc -l)\"";
    FILE* pipe = popen(("unshare --mount --propagation private sh -c '" + inside + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int raw = pclose(pipe);
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 99) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << output;
    EXPECT_NE(output.find("status=1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("No space left on device"), std::string::npos) << output;
    EXPECT_NE(output.find("tmp=0\n"), std::string::npos) << output;
    // Each file in new/ is a whole message: its header, the 400 KB and the line ends.
    const std::size_t whole = std::string("From: bob@example.org\nSubject: m1\n\n").size() + big.size() + 1;
    std::istringstream sizes(output);
    int files = 0;
    for (std::string line; std::getline(sizes, line);) {
        std::istringstream words(line);
        std::size_t size = 0;
        std::string name;
        if (words >> size >> name && name.find("/box/new/") != std::string::npos) {
            EXPECT_EQ(size, whole) << line;
            ++files;
        }
    }
    EXPECT_EQ(files, 2) << output;
    EXPECT_EQ(servers.StoredMessages().size(), 1u) << "the message that did not fit stays on the server";
}

pid_t Start(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

int AwaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Killed at random moments while it stores and deletes: afterwards the Maildir and the server
// together hold every message, at most one more copy per kill, and a last run finishes the job.
TEST_F(CliDelivery, AKillAtAnyMomentLosesNothing) {
    const std::vector<std::string> texts = Mailbox(60, std::string(20 * 1024, 'y') + "\n");
    const fs::path box = dir_ / "Maildir";
    const std::string command = "exec env " + Environment() + " " + TESSALINE_CLI +
                                " get --address alice@example.test --no-pipelining --maildir " + box.string() +
                                " --delete " + Routes() + " >/dev/null 2>&1";
    std::mt19937 random(20270103);
    constexpr int kKills = 8;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t pid = Start(command);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 80)(random)));
        ::kill(pid, SIGKILL);
        AwaitExit(pid);
        // Whatever is in new/ plus what the server holds is every message.
        std::vector<std::string> everywhere = TextsIn(box / "new");
        for (const std::string& text : servers.StoredMessages()) everywhere.push_back(text);
        for (const std::string& text : texts)
            EXPECT_NE(std::find(everywhere.begin(), everywhere.end(), text), everywhere.end()) << "lost after kill " << kill;
    }
    const CliRun last = Get("--maildir " + box.string() + " --delete");
    ASSERT_EQ(last.status, 0) << last.output;
    EXPECT_TRUE(servers.StoredMessages().empty());
    std::vector<std::string> stored = TextsIn(box / "new");
    std::map<std::string, int> copies;
    for (const std::string& text : stored) ++copies[text];
    EXPECT_EQ(copies.size(), texts.size());
    EXPECT_LE(stored.size(), texts.size() + kKills) << "at most the message in flight twice per kill";
}

// Two runs at once: the account's lock makes the second wait, and each message is stored once.
TEST_F(CliDelivery, TwoRunsAtOnceStoreEachMessageOnce) {
    const std::vector<std::string> texts = Mailbox(30);
    const fs::path box = dir_ / "Maildir";
    const std::string command = "exec env " + Environment() + " " + TESSALINE_CLI +
                                " get --address alice@example.test --no-pipelining --maildir " + box.string() + " " +
                                Routes() + " >/dev/null 2>&1";
    const pid_t first = Start(command);
    const pid_t second = Start(command);
    EXPECT_EQ(AwaitExit(first), 0);
    EXPECT_EQ(AwaitExit(second), 0);
    EXPECT_EQ(TextsIn(box / "new"), texts);
}

// A dotlock another writer holds on the mbox: nothing is stored or deleted until it goes.
TEST_F(CliDelivery, AnMboxLockedByAnotherWriterDeletesNothing) {
    const std::vector<std::string> texts = Mailbox(2);
    const std::string mbox = (dir_ / "inbox").string();
    ASSERT_EQ(lockfile_create((mbox + ".lock").c_str(), 0, L_PID), L_SUCCESS);
    const CliRun locked = RunCli("get --address alice@example.test --mbox " + mbox + " --delete --timeout 1 --route mail.example.test:110=127.0.0.1:" +
                                     std::to_string(servers.Pop3Port()),
                                 Environment());
    EXPECT_EQ(locked.status, 1) << locked.output;
    EXPECT_NE(locked.output.find("another program holds it"), std::string::npos) << locked.output;
    EXPECT_EQ(servers.StoredMessages(), texts);
    lockfile_remove((mbox + ".lock").c_str());
    const CliRun unlocked = Get("--mbox " + mbox + " --delete");
    EXPECT_EQ(unlocked.status, 0) << unlocked.output;
    EXPECT_TRUE(servers.StoredMessages().empty());
}

// Left on the server for three days after it first came, then deleted: the clock moved with
// faketime, a day at a time.
TEST_F(CliDelivery, KeepDaysDeletesOnlyOnceTheDaysHavePassed) {
    Mailbox(2);
    const std::string box = "--maildir " + (dir_ / "Maildir").string() + " --keep-days 3";
    ASSERT_EQ(Get(box).status, 0);
    // (ASan wants to be the first library loaded; under it the preloaded clock comes first.)
    const std::string clock = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 FAKETIME=";
    if (!fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")) {
        if (std::getenv("CI")) FAIL() << "faketime is not installed";
        GTEST_SKIP() << "faketime is not installed";
    }
    const CliRun twoDays = Get(box, clock + "+2d");
    ASSERT_EQ(twoDays.status, 0) << twoDays.output;
    EXPECT_EQ(servers.StoredMessages().size(), 2u) << twoDays.output;
    servers.Deliver("3000.late", "Subject: late\n\nlate\n");
    const CliRun fourDays = Get(box, clock + "+4d");
    ASSERT_EQ(fourDays.status, 0) << fourDays.output;
    EXPECT_NE(fourDays.output.find("deleted on the server: 1 2\n"), std::string::npos) << fourDays.output;
    EXPECT_EQ(servers.StoredMessages(), std::vector<std::string>{"Subject: late\n\nlate\n"})
        << "the message that came later stays its three days";
    EXPECT_EQ(TextsIn(dir_ / "Maildir" / "new").size(), 3u);
}

// A message TOP may have cut is neither stored nor counted as seen: a later run without --top
// stores it whole.
TEST_F(CliDelivery, AMessageTopCutIsFetchedWholeLater) {
    std::string lines;
    for (int i = 1; i <= 700; ++i) lines += "line " + std::to_string(i) + "\n";
    servers.Deliver("1.long", "Subject: long\n\n" + lines);
    servers.Deliver("2.short", "Subject: short\n\nshort\n");
    const fs::path box = dir_ / "Maildir";
    const CliRun top = Get("--maildir " + box.string() + " --top --delete");
    EXPECT_EQ(top.status, 0) << top.output;
    EXPECT_NE(top.output.find("kept on the server: 1: its body filled the 500 lines of TOP"), std::string::npos) << top.output;
    EXPECT_EQ(TextsIn(box / "new"), std::vector<std::string>{"Subject: short\n\nshort\n"});
    const CliRun listed = Get("--new --top");  // the list alone neither stores nor counts it seen
    EXPECT_NE(listed.output.find("1 new message"), std::string::npos) << listed.output;
    const CliRun whole = Get("--maildir " + box.string() + " --delete");
    ASSERT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(TextsIn(box / "new").size(), 2u);
    EXPECT_TRUE(servers.StoredMessages().empty());
    bool found = false;
    for (const std::string& text : TextsIn(box / "new")) found = found || text == "Subject: long\n\n" + lines;
    EXPECT_TRUE(found) << "all 700 lines";
}

// --max-size leaves the large message on the server, unfetched, and names it.
TEST_F(CliDelivery, AMessageOverMaxSizeStaysOnTheServer) {
    servers.Deliver("1.small", "Subject: small\n\nsmall\n");
    servers.Deliver("2.large", "Subject: large\n\n" + std::string(20000, 'l') + "\n");
    const fs::path box = dir_ / "Maildir";
    const CliRun run = Get("--maildir " + box.string() + " --delete --max-size 10K");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("left on the server: 2: "), std::string::npos) << run.output;
    EXPECT_EQ(TextsIn(box / "new"), std::vector<std::string>{"Subject: small\n\nsmall\n"});
    ASSERT_EQ(servers.StoredMessages().size(), 1u);
    EXPECT_TRUE(servers.StoredMessages()[0].starts_with("Subject: large")) << run.output;
}

// Printed and deleted, with the reader gone after 100 bytes: what could not be written stays on
// the server, and the status says so.
TEST_F(CliDelivery, OutputCutOffDeletesOnlyWhatWasWritten) {
    const std::vector<std::string> texts = Mailbox(4, std::string(200 * 1024, 'z') + "\n");
    const std::string command = "env " + Environment() + " " + TESSALINE_CLI +
                                " get --address alice@example.test --all --delete " + Routes() +
                                " 2>" + (dir_ / "errors").string() + " | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}";
    FILE* pipe = popen(("bash -c '" + command + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char status[16] = {};
    ASSERT_NE(fgets(status, sizeof status, pipe), nullptr);
    pclose(pipe);
    const std::string errors = Contents(dir_ / "errors");
    EXPECT_EQ(std::string(status), "1\n") << errors;
    EXPECT_NE(errors.find("it could not be written to standard output"), std::string::npos) << errors;
    EXPECT_GE(servers.StoredMessages().size(), 3u) << "a 200 KB message cannot have passed a reader gone after 100 bytes";
    const std::size_t deleted = texts.size() - servers.StoredMessages().size();
    EXPECT_LE(deleted, 1u) << errors;
}

}  // namespace
}  // namespace tessaline::testing
