// The delivery targets on their own: what a Maildir, an mbox and a delivery agent end up holding,
// and how each says no (a folder that is a file, a lock held by another writer, an agent that
// fails or never ends).

#include <gtest/gtest.h>
#include <lockfile.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <tessaline/delivery.hpp>

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with all its content when the object goes out of
// scope, also when an ASSERT leaves the test early.
struct TempFolder {
    TempFolder() {
        // mkdtemp writes the name it chose over the six X's, so the pattern has to be a string
        // that can be changed and not a literal.
        std::string pattern = (fs::temp_directory_path() / "tessaline-delivery-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // With an error code remove_all reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Reads in binary mode so that line ends are compared as they are on disk. A file that does not
// exist reads as an empty string, which the test of the held lock relies on.
std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The order of a directory_iterator is unspecified, hence the sort. It throws if the folder does
// not exist, so an empty result means a folder that is there and has nothing in it.
std::vector<fs::path> Files(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

DeliveryResult Deliver(const DeliveryTarget& target, std::string_view text) { return target(IncomingMessage{1, 1, "", text}); }

TEST(UnixLines, TurnsEachCrLfIntoLfAndNothingElse) {
    EXPECT_EQ(UnixLines("a\r\nb\r\n\r\n"), "a\nb\n\n");
    // A CR without LF, an LF without CR and a CR at the very end all stay, since none of them is a
    // CRLF pair.
    EXPECT_EQ(UnixLines("bare\rcr\nlf\r"), "bare\rcr\nlf\r");
    EXPECT_EQ(UnixLines(""), "");
}

TEST(MaildirDelivery, WritesEachMessageWholeIntoNewUnderANameOfItsOwn) {
    TempFolder dir;
    const fs::path box = dir.path / "Mail" ;
    // The folder does not exist yet and is named with a trailing slash; the delivery has to make
    // it and its subfolders itself.
    const DeliveryTarget target = MaildirDelivery(box.string() + "/");
    const DeliveryResult first = Deliver(target, "Subject: one\r\n\r\nbody\r\n");
    // The same text again, straight after the first: the file name must not depend on the content
    // or on a coarse clock alone, or the second message would replace the first.
    const DeliveryResult second = Deliver(target, "Subject: one\r\n\r\nbody\r\n");
    ASSERT_TRUE(first.delivered) << first.detail;
    ASSERT_TRUE(second.delivered) << second.detail;
    EXPECT_NE(first.detail, second.detail);
    const std::vector<fs::path> delivered = Files(box / "new");
    ASSERT_EQ(delivered.size(), 2u);
    for (const fs::path& file : delivered) {
        EXPECT_EQ(Contents(file), "Subject: one\n\nbody\n");
        // Mail is private: read and write for the owner, with no bits for group or others.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(Files(box / "tmp").empty());
    EXPECT_TRUE(fs::is_directory(box / "cur"));
}

TEST(MaildirDelivery, AFolderThatCannotBeMadeIsNoDelivery) {
    TempFolder dir;
    // A regular file stands where the folder should be, so making the Maildir fails whatever
    // rights the test runs with, even as root.
    std::ofstream(dir.path / "file") << "x";
    const DeliveryResult result = Deliver(MaildirDelivery((dir.path / "file").string()), "Subject: x\r\n\r\n");
    EXPECT_FALSE(result.delivered);
    EXPECT_NE(result.detail.find("cannot make the Maildir folder"), std::string::npos) << result.detail;
}

TEST(MboxDelivery, AppendsMboxrdEntriesWithTheirFromLines) {
    TempFolder dir;
    const fs::path mbox = dir.path / "inbox";
    const DeliveryTarget target = MboxDelivery(mbox.string());
    // The Return-Path supplies the sender in the "From " line; the second message has none and
    // gets MAILER-DAEMON. In the body "From here" gains a ">", and ">From there" gains one more,
    // so that a reader can undo the quoting exactly by removing one.
    ASSERT_TRUE(Deliver(target, "Return-Path: <bob@example.org>\r\nSubject: a\r\n\r\nFrom here\r\n>From there\r\nx\r\n").delivered);
    ASSERT_TRUE(Deliver(target, "Subject: b\r\n\r\nno From quoting here\r\n").delivered);
    const std::string text = Contents(mbox);
    const std::size_t second = text.find("\nFrom MAILER-DAEMON ");
    ASSERT_TRUE(text.starts_with("From bob@example.org ")) << text;
    ASSERT_NE(second, std::string::npos) << text;
    // Cuts out the first entry without its "From " line, which holds a changing date. It runs up
    // to and including the newline found at second, so the blank line that closes the entry is
    // compared too.
    const std::string firstEntry = text.substr(text.find('\n') + 1, second + 1 - (text.find('\n') + 1));
    EXPECT_EQ(firstEntry, "Return-Path: <bob@example.org>\nSubject: a\n\n>From here\n>>From there\nx\n\n");
    EXPECT_TRUE(text.ends_with("\nSubject: b\n\nno From quoting here\n\n")) << text;
    EXPECT_FALSE(fs::exists(mbox.string() + ".lock"));
}

// A dotlock another writer holds: the delivery waits its bound, then fails and leaves the file
// as it was; once the lock has gone it succeeds.
TEST(MboxDelivery, ALockHeldByAnotherWriterFailsTheDeliveryWithinItsBound) {
    TempFolder dir;
    const std::string mbox = (dir.path / "inbox").string();
    const std::string dotlock = mbox + ".lock";
    // The lock is taken with no retries, and L_PID stores this process's number in it. As the
    // process is alive, the lock does not count as stale and the delivery cannot simply take it
    // over.
    ASSERT_EQ(lockfile_create(dotlock.c_str(), 0, L_PID), L_SUCCESS);
    const DeliveryTarget target = MboxDelivery(mbox, std::chrono::milliseconds(300));
    const DeliveryResult refused = Deliver(target, "Subject: a\r\n\r\n");
    EXPECT_FALSE(refused.delivered);
    EXPECT_NE(refused.detail.find("another program holds it"), std::string::npos) << refused.detail;
    EXPECT_EQ(Contents(mbox), "");
    lockfile_remove(dotlock.c_str());
    EXPECT_TRUE(Deliver(target, "Subject: a\r\n\r\n").delivered);
}

// One command with its expected result. The detail is a piece that must occur in the result's
// text, and a row that names no limit gets the 20 seconds.
struct AgentCase {
    const char* name;
    std::vector<std::string> command;
    bool delivered;
    const char* detail;
    std::chrono::milliseconds limit = std::chrono::seconds(20);  // ample on a loaded machine
};

TEST(MdaDelivery, TheExitStatusSaysWhetherTheMessageWasDelivered) {
    TempFolder dir;
    const std::string out = (dir.path / "out").string();
    // Status 75 is the usual "try again later" code of sysexits.h. The case that never ends also
    // leaves a background child, so a delivery that waited for the child to close its output would
    // hang for 30 seconds. The last one exits without reading its input, which closes the pipe on
    // the writer.
    const AgentCase cases[] = {
        {"reads and succeeds", {"sh", "-c", "cat > " + out}, true, "the delivery command"},
        {"a temporary failure", {"sh", "-c", "cat >/dev/null; exit 75"}, false, "exit status 75 (a temporary failure"},
        {"no such program", {"tessaline-no-such-agent"}, false, "could not be run"},
        {"never ends, nor does its child", {"sh", "-c", "sleep 30 & sleep 30"}, false, "had not ended within 300 ms",
         std::chrono::milliseconds(300)},
        {"stops reading and fails", {"sh", "-c", "exit 1"}, false, "exit status 1"},
    };
    for (const AgentCase& c : cases) {
        const std::string big(1 << 20, 'x');  // more than a socket buffer: the writer must not block or die
        const DeliveryResult result =
            MdaDelivery(c.command, c.limit)(IncomingMessage{1, 1, "", "Subject: a\r\n\r\n" + big + "\r\n"});
        EXPECT_EQ(result.delivered, c.delivered) << c.name << ": " << result.detail;
        EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.name << ": " << result.detail;
    }
    // Only the first command writes to this file. All 1,048,576 x's must have arrived, with each
    // CRLF turned into LF.
    EXPECT_EQ(Contents(out), "Subject: a\n\n" + std::string(1 << 20, 'x') + "\n");
}

}  // namespace
}  // namespace tessaline
