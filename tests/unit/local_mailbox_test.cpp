// The local mailbox on real folders: what a list shows of a message's header, the flags in the
// file names as other Maildir readers keep them, a deletion by way of Trash, and keys that try
// to name something outside a folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "mailbox/local_mailbox.hpp"

namespace tessaline::hosts {
namespace {

namespace fs = std::filesystem;

// Gives each test a mailbox root of its own inside a fresh temporary directory. Tests write raw
// files with Place, act through LocalMailbox, then compare the real file names from Names, so what
// is on disk is checked as well as what the class reports.
class LocalMailboxTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string. root_ is
    // named here but not created: making it and its folders is left to the LocalMailbox
    // constructor.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaline-mailbox-XXXXXX").string();
        base_ = mkdtemp(pattern.data());
        root_ = base_ / "mail";
    }
    // remove_all deletes a symbolic link itself and not its target, so the planted link is no
    // hazard to the cleanup.
    void TearDown() override { fs::remove_all(base_); }

    // A file as another program leaves it in the folder: `part` is "new" or "cur".
    fs::path Place(Folder folder, const char* part, const std::string& name, const std::string& text,
                   std::time_t mtime = 0) {
        // Constructing a LocalMailbox here makes the folders if they are not there yet, so the
        // stream below has a directory to write into.
        const fs::path file = LocalMailbox(root_).FolderPath(folder) / part / name;
        // The temporary stream is closed at the end of this statement. The time set below must
        // come after that, or the write would replace it with the current time.
        std::ofstream(file, std::ios::binary) << text;
        // Zero means "leave the time alone"; otherwise access and modification times both get the
        // given value.
        if (mtime != 0) {
            const utimbuf times{mtime, mtime};
            utime(file.c_str(), &times);
        }
        return file;
    }
    // The names in a folder's part, e.g. cur/.
    static std::vector<std::string> Names(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        // directory_iterator gives entries in no specified order, so they are sorted to be
        // comparable with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Holds root_ and, beside it, the files that tests use as targets outside the mailbox.
    fs::path base_;
    fs::path root_;
};

const char kPlain[] = "From: bob@example.test\nSubject: plain\nDate: Mon, 4 Jan 2027 10:00:00 +0000\n\nhello\n";

TEST_F(LocalMailboxTest, MakesTheMaildirPlusPlusFoldersAndRefusesARootThatIsAFile) {
    // Joining an empty component adds a trailing slash, and Root() is expected to come back
    // without it.
    LocalMailbox mailbox(root_ / "");
    EXPECT_EQ(mailbox.Root(), root_);
    for (const fs::path& folder : {root_, root_ / ".Sent", root_ / ".Trash"})
        for (const char* part : {"cur", "new", "tmp"}) EXPECT_TRUE(fs::is_directory(folder / part)) << folder / part;
    EXPECT_TRUE(fs::exists(root_ / ".Trash" / "maildirfolder"));

    // A regular file stands where the root directory would go; the constructor must throw, and its
    // message must contain the path.
    std::ofstream(base_ / "file") << "x";
    try {
        LocalMailbox in(base_ / "file");
        FAIL() << "a root that is a file was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find((base_ / "file").string()), std::string::npos) << error.what();
    }
}

TEST_F(LocalMailboxTest, ListsDecodedHeadersNewestFirstAndMovesNewMessagesToCur) {
    LocalMailbox mailbox(root_);
    // Delivered and never seen by a reader: in new/, with no flags part.
    Place(Folder::inbox, "new", "1000.A.host",
          "From: =?iso-8859-1?Q?Alice_M=FCller?= <alice@example.test>\n"
          "To: bob@example.test, =?utf-8?Q?Zo=C3=AB?= <zoe@example.test>\n"
          "Cc: Carol <carol@example.test>\n"
          "Subject: =?koi8-r?B?8NLJ18XULCDNydI=?=\n"
          "Date: Sun, 3 Jan 2027 12:00:00 +0100\n"
          "Message-ID: <one@example.test>\n"
          "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n--b--\n");
    // No Date: its time is the file's.
    Place(Folder::inbox, "cur", "2000.B.host:2,S",
          "From: x@example.test\nSubject: undated\n\nSubject: not the header\n", 1'700'000'000);
    Place(Folder::inbox, "cur", "3000.C.host:2,RS", kPlain);

    // Expected order is by time, newest first: 3000.C is dated 4 Jan 2027, 1000.A 3 Jan 2027, and
    // 2000.B has no Date, so its file time in November 2023 puts it last. The numbers in the names
    // would give another order.
    const std::vector<StoredMessage> listed = mailbox.List(Folder::inbox);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].key, "3000.C.host");
    EXPECT_EQ(listed[1].key, "1000.A.host");
    EXPECT_EQ(listed[2].key, "2000.B.host");

    const StoredMessage& decoded = listed[1];
    EXPECT_EQ(decoded.from, "Alice Müller <alice@example.test>");
    EXPECT_EQ(decoded.to, "bob@example.test, Zoë <zoe@example.test>");
    EXPECT_EQ(decoded.cc, "Carol <carol@example.test>");
    EXPECT_EQ(decoded.subject, "Привет, мир");
    EXPECT_EQ(decoded.date, "Sun, 3 Jan 2027 12:00:00 +0100");
    EXPECT_EQ(decoded.time, 1'798'974'000);  // 11:00 UTC
    EXPECT_EQ(decoded.messageId, "one@example.test");
    EXPECT_TRUE(decoded.hasAttachments);
    EXPECT_FALSE(decoded.seen);
    // Listing has itself moved the file out of new/ and appended ":2," with no letters. The
    // message stays unseen, since being listed is not being read.
    EXPECT_EQ(Names(root_ / "new"), std::vector<std::string>{});
    EXPECT_EQ(Names(root_ / "cur"),
              (std::vector<std::string>{"1000.A.host:2,", "2000.B.host:2,S", "3000.C.host:2,RS"}));

    const StoredMessage& undated = listed[2];
    EXPECT_EQ(undated.date, "");
    EXPECT_EQ(undated.time, 1'700'000'000);
    EXPECT_EQ(undated.subject, "undated") << "only the header is read";
    EXPECT_TRUE(undated.seen);
    EXPECT_FALSE(undated.replied);
    EXPECT_FALSE(undated.hasAttachments);
    EXPECT_EQ(undated.size, fs::file_size(root_ / "cur" / "2000.B.host:2,S"));
    EXPECT_TRUE(listed[0].replied);
}

TEST_F(LocalMailboxTest, AHeaderIsReadToItsFirstEmptyLineOrSoFarAndWhatIsNoMessageIsLeftOut) {
    LocalMailbox mailbox(root_);
    // Over 1 MiB of header fields with no empty line, so a reader that waits for the end of the
    // header would take in the whole file.
    std::string endless = "Subject: long\nFrom: a@example.test\n";
    while (endless.size() < 1024 * 1024) endless += "X-Filler: " + std::string(70, 'x') + "\n";
    Place(Folder::inbox, "cur", "1.long.host:2,", endless);
    Place(Folder::inbox, "cur", ".hidden:2,", kPlain);
    fs::create_directory(root_ / "cur" / "2.folder.host:2,");
    // A link planted in the folder is not followed out of it.
    std::ofstream(base_ / "secret") << "Subject: secret\n\nsecret\n";
    fs::create_symlink(base_ / "secret", root_ / "cur" / "4.link.host:2,");
    // CR LF line ends, and a body with an empty line of the other kind: the header ends first.
    Place(Folder::inbox, "cur", "3.crlf.host:2,",
          "Subject: crlf\r\nDate: Sat, 2 Jan 2027 10:00:00 +0000\r\n\r\n"
          "body\nContent-Type: multipart/mixed; b=x\n\nmore\n");

    const std::vector<StoredMessage> listed = mailbox.List(Folder::inbox);
    // Five entries were put in cur/; the dot file, the directory and the link are left out, which
    // leaves two.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].subject, "long");
    EXPECT_EQ(listed[0].size, endless.size());
    EXPECT_EQ(listed[1].subject, "crlf");
    // The header ends at the CR LF pair. Searching for two bare LFs first would run on into the
    // body and take its multipart/mixed line for a header field.
    EXPECT_FALSE(listed[1].hasAttachments) << "a field in the body is not the header's";
    // Leaving the link out of the list is not enough: asking for it by key must fail too.
    EXPECT_THROW(mailbox.Read(Folder::inbox, "4.link.host"), std::runtime_error);
}

TEST_F(LocalMailboxTest, FlagsRoundTripInMaildirOrderAndTheKeyStays) {
    LocalMailbox mailbox(root_);
    const std::string key = mailbox.Add(Folder::inbox, "Subject: flagged\r\n\r\nbody\r\n", "aSF");
    // F is 70, S is 83 and a is 97 in ASCII, so "aSF" is stored as "FSa". The key is the part of
    // the name before ":2,", which is why it survives every flag change below.
    EXPECT_EQ(Names(root_ / "cur"), std::vector<std::string>{key + ":2,FSa"}) << "letters once each, in ASCII order";
    EXPECT_EQ(Names(root_ / "tmp"), std::vector<std::string>{});
    // The message went in with CR LF line ends and reads back with LF.
    EXPECT_EQ(mailbox.Read(Folder::inbox, key), "Subject: flagged\n\nbody\n");

    mailbox.SetReplied(Folder::inbox, key, true);
    EXPECT_EQ(Names(root_ / "cur"), std::vector<std::string>{key + ":2,FRSa"});
    mailbox.SetSeen(Folder::inbox, key, false);
    // Clearing a flag that is already clear must succeed and leave the name as it is.
    mailbox.SetSeen(Folder::inbox, key, false);
    EXPECT_EQ(Names(root_ / "cur"), std::vector<std::string>{key + ":2,FRa"});
    ASSERT_EQ(mailbox.List(Folder::inbox).size(), 1u);
    EXPECT_FALSE(mailbox.List(Folder::inbox)[0].seen);
    EXPECT_TRUE(mailbox.List(Folder::inbox)[0].replied);

    mailbox.Move(Folder::inbox, key, Folder::sent);
    EXPECT_EQ(Names(root_ / "cur"), std::vector<std::string>{});
    // Moving changes the directory alone; key and flags go along.
    EXPECT_EQ(Names(root_ / ".Sent" / "cur"), std::vector<std::string>{key + ":2,FRa"});

    // A message still in new/ gets its flags in cur/.
    Place(Folder::inbox, "new", "4.D.host", kPlain);
    mailbox.SetSeen(Folder::inbox, "4.D.host", true);
    EXPECT_EQ(Names(root_ / "cur"), std::vector<std::string>{"4.D.host:2,S"});
    EXPECT_EQ(Names(root_ / "new"), std::vector<std::string>{});

    // A slash among the flags would become a path separator in the file name. The refusal must
    // also leave no file behind, as the next line checks.
    EXPECT_THROW(mailbox.Add(Folder::inbox, kPlain, "S/"), std::runtime_error);
    EXPECT_EQ(Names(root_ / "cur"), std::vector<std::string>{"4.D.host:2,S"});
}

TEST_F(LocalMailboxTest, DeleteGoesToTrashAndFromTrashForGood) {
    LocalMailbox mailbox(root_);
    const std::string key = mailbox.Add(Folder::inbox, kPlain, "S");
    // Outside Trash, Delete is a move: the same key is then found in Trash. The second Delete
    // below, asked of Trash itself, removes the file.
    mailbox.Delete(Folder::inbox, key);
    EXPECT_TRUE(mailbox.List(Folder::inbox).empty());
    ASSERT_EQ(mailbox.List(Folder::trash).size(), 1u);
    EXPECT_EQ(mailbox.List(Folder::trash)[0].key, key);
    EXPECT_EQ(Names(root_ / ".Trash" / "cur"), std::vector<std::string>{key + ":2,S"}) << "flags kept, no T needed";

    mailbox.Delete(Folder::trash, key);
    EXPECT_TRUE(mailbox.List(Folder::trash).empty());
    EXPECT_EQ(Names(root_ / ".Trash" / "cur"), std::vector<std::string>{});
    try {
        mailbox.Delete(Folder::trash, key);
        FAIL() << "a message deleted for good was deleted again";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
    }
}

// Keys that are no message of the folder: each is refused by every call that takes a key,
// with the key in the message, and nothing anywhere changes.
TEST_F(LocalMailboxTest, HostileKeysAreRefusedNamingThem) {
    LocalMailbox mailbox(root_);
    const std::string inbox = mailbox.Add(Folder::inbox, kPlain, "");
    const std::string sent = mailbox.Add(Folder::sent, kPlain, "S");
    // The target of the escaping keys: "../outside" reaches it from the root, "../../outside" from
    // cur/, and the absolute path from anywhere, because joining an absolute path discards what
    // stands before it.
    std::ofstream(base_ / "outside") << "not mail";

    // Besides paths, the list has near misses of a real key: with its flags part, with a slash
    // added, one character short, or belonging to another folder. Matching by prefix or by whole
    // file name would accept some of them. The explicit length 3 keeps the NUL inside "a\0b".
    const std::vector<std::string> keys = {
        "../outside",   "../../outside", (base_ / "outside").string(), "cur/" + inbox, inbox + "/",
        "",             ".",             "..",
        "cur",          "new",           "tmp",
        inbox + ":2,",  inbox + ":2,S",  sent,  // Sent's message, asked of the Inbox
        inbox.substr(0, inbox.size() - 1), std::string("a\0b", 3), "\x1b[2Jcleared"};
    for (const std::string& key : keys) {
        SCOPED_TRACE(testing::PrintToString(key));
        const std::vector<std::function<void()>> calls = {
            [&] { mailbox.Read(Folder::inbox, key); },
            [&] { mailbox.SetSeen(Folder::inbox, key, true); },
            [&] { mailbox.SetReplied(Folder::inbox, key, true); },
            [&] { mailbox.Delete(Folder::inbox, key); },
            [&] { mailbox.Move(Folder::inbox, key, Folder::sent); },
        };
        for (const auto& call : calls) {
            try {
                call();
                // A non-fatal failure, so the remaining calls and keys are still tried.
                ADD_FAILURE() << "taken";
            } catch (const std::runtime_error& error) {
                const std::string what = error.what();
                // A key with an escape or NUL byte cannot be expected to appear verbatim, as
                // what() is a C string that ends at a NUL. The length 2 puts the NUL into the
                // searched set.
                if (key.find_first_of(std::string("\x1b\0", 2)) == std::string::npos) {
                    EXPECT_NE(what.find('"' + key + '"'), std::string::npos) << what;
                }
                EXPECT_EQ(what.find('\x1b'), std::string::npos) << "a control byte reaches the terminal";
            }
        }
    }
    // The flags are still empty, so none of the SetSeen or SetReplied calls touched the real
    // message by way of a similar key.
    EXPECT_EQ(Names(root_ / "cur"), std::vector<std::string>{inbox + ":2,"});
    EXPECT_EQ(Names(root_ / ".Sent" / "cur"), std::vector<std::string>{sent + ":2,S"});
    EXPECT_TRUE(Names(root_ / ".Trash" / "cur").empty());
    std::ifstream outside(base_ / "outside");
    std::stringstream text;
    text << outside.rdbuf();
    EXPECT_EQ(text.str(), "not mail");
}

}  // namespace
}  // namespace tessaline::hosts
