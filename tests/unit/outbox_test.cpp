// The outbox on a real folder: a draft queued with copies of its attachments, failed, listed,
// sent; one that cannot be queued leaving nothing behind; drafts read back by a later run; and
// keys or hand-edited drafts that try to reach files outside the outbox.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mailbox/outbox.hpp"

namespace tessaline::hosts {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, with the outbox two levels down in it and the
// user's files beside that, so tests share no state and a path that climbs out of the outbox still
// lands inside the directory. The tests drive an Outbox through its calls, then compare what it
// reports with what Entries and Contents find on disk.
class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in the buffer it is given, so the pattern must be a
        // modifiable string and end with them.
        std::string pattern = (fs::temp_directory_path() / "tessaline-outbox-XXXXXX").string();
        base_ = mkdtemp(pattern.data());
        // Only the name is set here. Neither "mail" nor "outbox" exists until a test constructs
        // its Outbox.
        folder_ = base_ / "mail" / "outbox";
    }
    void TearDown() override { fs::remove_all(base_); }

    // The name is relative to base_, and its parent folder must exist. The stream is a temporary,
    // closed at the end of its statement, so the bytes can be read back as soon as the path is
    // returned.
    fs::path Write(const std::string& name, const std::string& bytes) {
        const fs::path file = base_ / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    // Binary mode keeps NUL and line-end bytes as they are. A file that cannot be opened reads as
    // "".
    static std::string Contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every entry in the outbox folder, hidden ones too, but for its lock.
    std::vector<fs::path> Entries() const {
        // The walk is recursive and lists folders as well as files, so an empty attachment folder
        // left behind also counts. It throws if the outbox folder itself is missing.
        std::vector<fs::path> entries;
        for (const auto& entry : fs::recursive_directory_iterator(folder_))
            if (entry.path() != folder_ / ".lock") entries.push_back(entry.path());
        return entries;
    }

    fs::path base_;
    fs::path folder_;
};

// Fills the text fields with some non-ASCII characters, but sets neither messageId nor
// attachments: tests add those where they matter.
Draft Letter() {
    Draft draft;
    draft.to = "bob@example.test";
    draft.alsoTo = {"Zoë <zoe@example.test>"};
    draft.cc = {"carol@example.test"};
    draft.bcc = {"dave@example.test"};
    draft.subject = "Grüße";
    draft.text = "Hello,\n\nthe report.\n";
    draft.inReplyTo = "question@example.test";
    draft.references = {"first@example.test", "question@example.test"};
    return draft;
}

TEST_F(OutboxTest, QueuedFailedListedAndSent) {
    Outbox outbox(folder_);
    // The explicit length keeps the NUL: 4 bytes of "%PDF", the NUL, 0xff and 7 of " binary" make
    // 13. Without it the string would end after "%PDF".
    const std::string bytes("%PDF\0\xff binary", 13);
    Draft first = Letter();
    first.attachments = {{"report.pdf", "application/pdf", Write("report.pdf", bytes)},
                         {"../../etc/notes.txt", "", Write("notes", "notes\n")}};
    // Taken before queueing, as the lower bound for both queuedAt and lastAttempt.
    const std::int64_t before = std::time(nullptr);
    const std::string firstKey = outbox.Queue(first, "example.test");
    Draft second = Letter();
    second.messageId = "<given@example.test>";
    const std::string secondKey = outbox.Queue(second, "example.test");
    // The copies are the draft's: the user's files may change or go.
    fs::remove(base_ / "report.pdf");

    std::vector<QueuedDraft> listed = outbox.List();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].key, firstKey) << "oldest first";
    EXPECT_EQ(listed[1].key, secondKey);
    EXPECT_GE(listed[0].queuedAt, before);
    EXPECT_EQ(listed[0].lastAttempt, 0);
    EXPECT_EQ(listed[0].lastError, "");
    EXPECT_TRUE(listed[0].draft.messageId.ends_with("@example.test")) << listed[0].draft.messageId;
    // "@example.test" is 13 characters, so the generated id must exceed 29, leaving at least 17
    // before the "@".
    EXPECT_GT(listed[0].draft.messageId.size(), std::string("@example.test").size() + 16);
    // A given id is kept, but without its angle brackets.
    EXPECT_EQ(listed[1].draft.messageId, "given@example.test");

    const std::vector<DraftAttachment>& copies = listed[0].draft.attachments;
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].name, "report.pdf");
    EXPECT_EQ(copies[0].contentType, "application/pdf");
    EXPECT_EQ(copies[1].name, "../../etc/notes.txt") << "the name the receiver sees is kept as given";
    // Each copy lies directly in the draft's own folder, so the "../../" in the second name has no
    // say in where its file goes.
    for (const DraftAttachment& copy : copies)
        EXPECT_EQ(copy.file.parent_path(), folder_ / firstKey) << copy.file;
    EXPECT_EQ(Contents(copies[0].file), bytes);
    EXPECT_EQ(Contents(copies[1].file), "notes\n");

    outbox.Failed(firstKey, "550 mailbox unavailable");
    const std::optional<QueuedDraft> failed = outbox.Find(firstKey);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->lastError, "550 mailbox unavailable");
    EXPECT_GE(failed->lastAttempt, before);
    EXPECT_EQ(failed->draft.messageId, listed[0].draft.messageId) << "a resend is the same message";
    EXPECT_EQ(outbox.List()[0].key, firstKey) << "a failed draft keeps its place";

    outbox.Sent(firstKey);
    EXPECT_FALSE(outbox.Find(firstKey));
    EXPECT_FALSE(fs::exists(folder_ / firstKey)) << "its attachments go with it";
    listed = outbox.List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].key, secondKey);
    // Once sent, a key is unknown, and reporting it again is an error rather than a silent no-op.
    EXPECT_THROW(outbox.Sent(firstKey), std::runtime_error);
    outbox.Remove(secondKey);
    EXPECT_TRUE(Entries().empty());
}

// The first Outbox is destroyed before the second is made, so what is found can only have come
// from the folder.
TEST_F(OutboxTest, ADraftSurvivesANewOutboxOnTheSameFolder) {
    std::string key;
    Draft letter = Letter();
    letter.attachments = {{"a.txt", "text/plain", Write("a.txt", "a")}};
    {
        Outbox outbox(folder_);
        // A domain with spaces cannot stand in a message id; the id then ends in
        // "@localhost.invalid", as checked below.
        key = outbox.Queue(letter, "not a domain");
        outbox.Failed(key, "connection refused");
    }
    const std::optional<QueuedDraft> found = Outbox(folder_).Find(key);
    ASSERT_TRUE(found);
    const Draft& read = found->draft;
    EXPECT_EQ(read.to, letter.to);
    EXPECT_EQ(read.alsoTo, letter.alsoTo);
    EXPECT_EQ(read.cc, letter.cc);
    EXPECT_EQ(read.bcc, letter.bcc);
    EXPECT_EQ(read.subject, letter.subject);
    EXPECT_EQ(read.text, letter.text);
    EXPECT_EQ(read.inReplyTo, letter.inReplyTo);
    EXPECT_EQ(read.references, letter.references);
    EXPECT_TRUE(read.messageId.ends_with("@localhost.invalid")) << read.messageId;
    ASSERT_EQ(read.attachments.size(), 1u);
    EXPECT_EQ(Contents(read.attachments[0].file), "a");
    EXPECT_EQ(found->lastError, "connection refused");
}

// While it lives, no file this process writes grows past `bytes`: a full disk, for root as well.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because SIGXFSZ by default ends the process.
    // Only the soft limit changes: an unprivileged process could not raise a lowered hard limit
    // again.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        const rlimit limit{bytes, old_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse, so the old handler is back only once the old limit is.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(OutboxTest, AWriteThatFailsLeavesTheOutboxAsItWas) {
    Outbox outbox(folder_);
    const std::string key = outbox.Queue(Letter(), "example.test");
    const fs::path file = folder_ / (key + ".json");
    const std::string before = Contents(file);
    Draft large = Letter();
    large.text = std::string(64 * 1024, 't');
    large.attachments = {{"small.txt", "", Write("small.txt", "small")}};
    {
        // The margin of 1024 bytes lets the 5-byte attachment through but stops both the 8 KiB
        // error text and the 64 KiB letter. The inner scope lifts the limit, which holds for the
        // whole process, before the checks.
        const FileSizeLimit limit(before.size() + 1024);
        EXPECT_THROW(outbox.Failed(key, std::string(8 * 1024, 'r')), std::runtime_error);
        EXPECT_THROW(outbox.Queue(large, "example.test"), std::runtime_error);
    }
    EXPECT_EQ(Contents(file), before);
    // Equality with the one draft file also rules out a leftover folder for the second draft.
    EXPECT_EQ(Entries(), std::vector<fs::path>{file}) << "no temporary file or copied attachment is left";
    EXPECT_EQ(outbox.List().size(), 1u);
}

// What cannot be read refuses the whole draft, before anything is written.
TEST_F(OutboxTest, AnUnreadableAttachmentRefusesTheQueueAndNothingIsWritten) {
    Outbox outbox(folder_);
    fs::create_directory(base_ / "a-folder");
    // /proc/self/mem opens as a file but gives an error at the first read (nothing lies at its
    // offset 0): the copy has begun when it fails.
    for (const fs::path& unreadable : {base_ / "missing.pdf", base_ / "a-folder", fs::path("/proc/self/mem")}) {
        SCOPED_TRACE(unreadable);
        Draft draft = Letter();
        // The readable attachment comes first, so a copy made before the bad one is reached would
        // show up in Entries.
        draft.attachments = {{"fine.txt", "", Write("fine.txt", "fine")}, {"bad", "", unreadable}};
        try {
            outbox.Queue(draft, "example.test");
            FAIL() << "queued";
        } catch (const std::runtime_error& error) {
            // The error must name the offending path, so the user can tell which attachment to
            // blame.
            EXPECT_NE(std::string(error.what()).find(unreadable.string()), std::string::npos) << error.what();
        }
        EXPECT_TRUE(Entries().empty());
    }
}

TEST_F(OutboxTest, KeysAndDraftsThatReachOutsideAreRefused) {
    // Must come first: create_directory makes no parents, and it is the Outbox that brings "mail"
    // into being.
    Outbox outbox(folder_);
    const fs::path outside = Write("outside.json", "{}");
    fs::create_directory(base_ / "mail" / "victim");
    Write("mail/victim/keep", "keep");
    // "" and "." would name the outbox itself, and an absolute path joined to a folder with "/"
    // replaces it. Find answers such keys with nothing, while the calls that change a draft throw.
    for (const std::string key : {"../outside", "../mail/victim", "..", ".", "", "/etc/passwd", "a/b"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(outbox.Find(key));
        EXPECT_THROW(outbox.Failed(key, "x"), std::runtime_error);
        EXPECT_THROW(outbox.Sent(key), std::runtime_error);
        EXPECT_THROW(outbox.Remove(key), std::runtime_error);
    }
    EXPECT_EQ(Contents(outside), "{}");
    EXPECT_EQ(Contents(base_ / "mail" / "victim" / "keep"), "keep");

    // A draft edited by hand to send a file from elsewhere is no draft.
    const std::string key = outbox.Queue(Letter(), "example.test");
    std::string text = Contents(folder_ / (key + ".json"));
    const std::size_t attachments = text.find("\"attachments\": []");
    // The edit relies on the exact spacing of the stored JSON; the searched text is the 17
    // characters replaced below.
    ASSERT_NE(attachments, std::string::npos) << text;
    // The path starts with the draft's own key, so a check of the prefix alone would pass it. Its
    // two ".." then lead through the outbox up to "mail" and down to victim/keep.
    text.replace(attachments, 17, R"("attachments": [{"name": "x", "file": ")" + key + R"(/../../victim/keep"}])");
    std::ofstream(folder_ / (key + ".json"), std::ios::trunc) << text;
    // List leaves the draft out instead of throwing, so one bad file does not block the listing.
    EXPECT_TRUE(outbox.List().empty());
    EXPECT_FALSE(outbox.Find(key));
}

}  // namespace
}  // namespace tessaline::hosts
