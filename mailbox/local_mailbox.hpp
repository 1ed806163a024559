#pragma once
// A user's local mail for one account, as a mail program shows it: the Inbox (the Maildir the
// hosts deliver into) and the folders Sent and Trash beside it (Maildir++ subfolders ".Sent" and
// ".Trash" of the same root). The messages not yet sent are the Outbox's (outbox.hpp). Read and
// flagged as every Maildir reader does: the flags are the letters after ":2," in a file's name
// (S seen, R replied, T trashed), in ASCII order, so that mutt, Evolution or a later run see
// what the user did here.
//
// A key is the unique part of a file's name (before ":2,"). A key that holds "/", or that no
// message of the folder has, is refused with a std::runtime_error naming it: a key is only ever
// compared with the names in the folder, never made into a path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::hosts {

enum class Folder { inbox, sent, trash };

// "Inbox", "Sent", "Trash": for people.
std::string_view FolderName(Folder folder);

// One message of a folder as a message list shows it, read from its header.
struct StoredMessage {
    std::string key;            // the file's unique name without its flags: stays when flags change
    std::string date;           // the Date field as written ("" without one)
    std::int64_t time = 0;      // seconds since 1970: the Date field's, else the file's time
    std::string from;           // decoded for people: "Alice Müller <alice@example.test>"
    std::string to;             // decoded, as From
    std::string cc;             // decoded, as From
    std::string subject;        // decoded
    std::string messageId;      // without angle brackets
    std::uint64_t size = 0;     // bytes of the file
    // From the header alone: a multipart/mixed, or a message that is itself an attachment
    // (Content-Disposition attachment); the message view finds the rest once it is opened.
    bool hasAttachments = false;
    bool seen = false;
    bool replied = false;
};

class LocalMailbox {
public:
    // The mailbox at `root` (the Inbox's Maildir), with the folders made where missing. Throws
    // std::runtime_error naming the folder that cannot be made or read.
    explicit LocalMailbox(std::filesystem::path root);

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path FolderPath(Folder folder) const;

    // Every message of the folder, newest first. Only each message's header is read (at most
    // 256 KB of it). Messages still in new/ are moved to cur/ (as unseen) on the way, as Maildir
    // readers do. A file that cannot be read is left out.
    std::vector<StoredMessage> List(Folder folder) const;
    // The whole message; throws std::runtime_error where it is gone or unreadable.
    std::string Read(Folder folder, std::string_view key) const;

    void SetSeen(Folder folder, std::string_view key, bool seen);
    void SetReplied(Folder folder, std::string_view key, bool replied);
    // Moves the message to Trash; a message already in Trash is deleted for good. Throws
    // std::runtime_error naming the file where it cannot.
    void Delete(Folder folder, std::string_view key);
    // Writes a message into the folder (tmp/, synced, then cur/ with the flags given as the
    // Maildir letters, e.g. "S"; its line ends LF, as Maildir keeps them); the key it got. Throws
    // std::runtime_error naming the file, or the flags where they are not letters.
    std::string Add(Folder folder, std::string_view message, std::string_view flags);
    // Moves a message from one folder to another, flags kept; the key stays.
    void Move(Folder from, std::string_view key, Folder to);

private:
    // Where the message with `key` is: cur/ or new/, its whole name and its flags.
    struct Located {
        std::filesystem::path dir;
        std::string name;
        std::string key;
        std::string flags;
    };
    Located Locate(Folder folder, std::string_view key) const;
    void SetFlag(Folder folder, std::string_view key, char flag, bool on);

    std::filesystem::path root_;
};

}  // namespace tessaline::hosts
