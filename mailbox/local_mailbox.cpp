// The local mailbox on disk. Every change is a rename or a link of a whole file, synced with its
// folder, so that a crash leaves each message in one place or the other, never in neither; and
// the caller's keys are only ever compared with the names a folder holds, so that no key can
// name a file outside it.

#include "mailbox/local_mailbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include <tessaline/delivery.hpp>
#include <tessaline/message_view.hpp>

#include "common/file_io.hpp"
#include "common/maildir_name.hpp"
#include "common/text.hpp"

namespace tessaline::hosts {
namespace {

namespace fs = std::filesystem;

// A header larger than this is read only so far: the fields a list shows come first, and a
// message whose header never ends cannot make a list read the whole file.
constexpr std::size_t kLargestHeader = 256 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

// The key for people and for error messages: control bytes as \xNN, so that a hostile key
// cannot garble a terminal or a log.
std::string Quoted(std::string_view key) {
    std::string out = "\"";
    for (const unsigned char c : key) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::runtime_error Cannot(std::string_view what, const fs::path& path, int error = errno) {
    return std::runtime_error("cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// A Maildir file name: the unique part, and the flags after ":2," (none for a name without).
struct FileName {
    std::string name;
    std::string key;
    std::string flags;
};

FileName Split(std::string name) {
    FileName file;
    const std::size_t colon = name.find(':');
    file.key = name.substr(0, colon);
    if (colon != std::string::npos && name.compare(colon, 3, ":2,") == 0) file.flags = name.substr(colon + 3);
    file.name = std::move(name);
    return file;
}

// Flags as Maildir wants them: each letter once, in ASCII order.
std::string SortedFlags(std::string_view flags) {
    std::string sorted(flags);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return sorted;
}

std::string NameWithFlags(std::string_view key, std::string_view flags) {
    return std::string(key) + ":2," + SortedFlags(flags);
}

void MakeFolder(const fs::path& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw Cannot("make the folder", path);
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) throw Cannot("read the folder", path);
    if (!S_ISDIR(status.st_mode)) throw Cannot("make the folder", path, ENOTDIR);
}

void Sync(const fs::path& folder) {
    if (!files::SyncFolder(folder.string())) throw Cannot("sync the folder", folder);
}

// Renames without ever replacing a file that is there already.
void MoveFile(const fs::path& from, const fs::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        throw std::runtime_error("cannot move " + from.string() + " to " + to.string() + ": " + std::strerror(errno));
}

// The names in a folder that are messages: hidden names (".", "..", a reader's own files) are not.
std::vector<std::string> MessageNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        std::string name = entry->path().filename().string();
        if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
    }
    return names;
}

// The header of the message in `fd`: up to and with the empty line that ends it, or the first
// kLargestHeader bytes where it does not end before.
std::optional<std::string> ReadHeader(int fd) {
    std::string header;
    std::array<char, kReadChunk> chunk{};
    while (header.size() < kLargestHeader) {
        const ssize_t n = read(fd, chunk.data(), std::min(chunk.size(), kLargestHeader - header.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        const std::size_t searchFrom = header.size() < 2 ? 0 : header.size() - 2;
        header.append(chunk.data(), static_cast<std::size_t>(n));
        // A message with no header at all begins with its empty line.
        if (header.front() == '\n' || header.starts_with("\r\n")) return std::string();
        // The first empty line, with or without its CR: a body may hold the other kind later.
        const std::size_t bare = header.find("\n\n", searchFrom);
        const std::size_t withCr = header.find("\n\r\n", searchFrom);
        if (bare != std::string::npos || withCr != std::string::npos) {
            header.resize(bare < withCr ? bare + 2 : withCr + 3);
            break;
        }
    }
    return header;
}

// The value of the header field `name` (the first, unfolded), "" where there is none.
std::string RawField(std::string_view header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find('\n', at);
        if (end == std::string_view::npos) end = header.size();
        const std::string_view line = header.substr(at, end - at);
        if (line.empty() || line == "\r") break;  // the end of the header
        if (line.size() > name.size() && line[name.size()] == ':' &&
            text::Lower(line.substr(0, name.size())) == text::Lower(name)) {
            std::string value(line.substr(name.size() + 1));
            // Continuation lines begin with white space.
            while (end + 1 < header.size() && (header[end + 1] == ' ' || header[end + 1] == '\t')) {
                const std::size_t next = header.find('\n', end + 1);
                value += header.substr(end + 1, (next == std::string_view::npos ? header.size() : next) - end - 1);
                end = next == std::string_view::npos ? header.size() : next;
            }
            return value;
        }
        at = end + 1;
    }
    return "";
}

// Whether the header says the message carries files: a multipart/mixed, or a message that is
// itself an attachment. Only the header is read, so an attachment deep in another kind of
// multipart is not seen here; the message view finds it once the message is opened.
bool HeaderShowsAttachments(std::string_view header) {
    std::string type = text::Lower(RawField(header, "Content-Type"));
    type.erase(0, type.find_first_not_of(" \t"));
    if (type.starts_with("multipart/mixed")) return true;
    std::string disposition = text::Lower(RawField(header, "Content-Disposition"));
    disposition.erase(0, disposition.find_first_not_of(" \t"));
    return disposition.starts_with("attachment");
}

std::string ForPeople(const Mailbox& mailbox) {
    if (mailbox.name.empty()) return mailbox.address;
    if (mailbox.address.empty()) return mailbox.name;
    return mailbox.name + " <" + mailbox.address + ">";
}

std::string ForPeople(const std::vector<Mailbox>& mailboxes) {
    std::string joined;
    for (const Mailbox& mailbox : mailboxes) {
        if (!joined.empty()) joined += ", ";
        joined += ForPeople(mailbox);
    }
    return joined;
}

// One message of a list, from its file; nothing where it cannot be read.
std::optional<StoredMessage> ReadListed(const fs::path& path, const FileName& file) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::string> header;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) header = ReadHeader(fd);
    close(fd);
    if (!header) return std::nullopt;

    const MessageView view = MessageView::Parse(*header);
    StoredMessage message;
    message.key = file.key;
    message.date = view.dateText;
    message.time = view.date ? static_cast<std::int64_t>(view.date->time.time_since_epoch().count())
                             : static_cast<std::int64_t>(status.st_mtime);
    message.from = ForPeople(view.from);
    message.to = ForPeople(view.to);
    message.cc = ForPeople(view.cc);
    message.subject = view.subject;
    message.messageId = view.messageId;
    message.size = static_cast<std::uint64_t>(status.st_size);
    message.hasAttachments = HeaderShowsAttachments(*header);
    message.seen = file.flags.find('S') != std::string::npos;
    message.replied = file.flags.find('R') != std::string::npos;
    return message;
}

// A key as the caller gave it: never a path, whatever it holds.
void CheckKey(std::string_view key) {
    if (key.find('/') != std::string_view::npos)
        throw std::runtime_error(Quoted(key) + " is no message's key: a key holds no \"/\"");
}

}  // namespace

std::string_view FolderName(Folder folder) {
    switch (folder) {
    case Folder::inbox: return "Inbox";
    case Folder::sent: return "Sent";
    case Folder::trash: return "Trash";
    }
    return "Inbox";
}

LocalMailbox::LocalMailbox(fs::path root) : root_(std::move(root)) {
    root_ = root_.lexically_normal();
    if (!root_.has_filename()) root_ = root_.parent_path();  // "mail/" is "mail"
    std::error_code ec;
    fs::create_directories(root_.parent_path(), ec);
    for (const Folder folder : {Folder::inbox, Folder::sent, Folder::trash}) {
        const fs::path path = FolderPath(folder);
        MakeFolder(path);
        for (const char* part : {"tmp", "new", "cur"}) MakeFolder(path / part);
        if (folder == Folder::inbox) continue;
        // Maildir++ marks a subfolder so; delivery agents that deliver into one look for it.
        const fs::path mark = path / "maildirfolder";
        const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
}

fs::path LocalMailbox::FolderPath(Folder folder) const {
    switch (folder) {
    case Folder::inbox: return root_;
    case Folder::sent: return root_ / ".Sent";
    case Folder::trash: return root_ / ".Trash";
    }
    return root_;
}

LocalMailbox::Located LocalMailbox::Locate(Folder folder, std::string_view key) const {
    CheckKey(key);
    if (!key.empty()) {
        for (const char* part : {"cur", "new"}) {
            const fs::path dir = FolderPath(folder) / part;
            for (std::string& name : MessageNames(dir)) {
                FileName file = Split(std::move(name));
                if (file.key == key) return {dir, file.name, file.key, file.flags};
            }
        }
    }
    throw std::runtime_error("no message " + Quoted(key) + " in " + std::string(FolderName(folder)) + " (" +
                             FolderPath(folder).string() + ")");
}

std::vector<StoredMessage> LocalMailbox::List(Folder folder) const {
    const fs::path cur = FolderPath(folder) / "cur";
    const fs::path fresh = FolderPath(folder) / "new";
    std::vector<StoredMessage> messages;
    bool moved = false;
    for (std::string& name : MessageNames(fresh)) {
        FileName file = Split(std::move(name));
        const std::string inCur = NameWithFlags(file.key, file.flags);
        const fs::path path = fresh / file.name;
        // Seen by a reader now: in cur/, still unseen, and listed with cur/ below. Where it
        // cannot move it is listed where it is.
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (cur / inCur).c_str(), RENAME_NOREPLACE) == 0) {
            moved = true;
            continue;
        }
        if (auto message = ReadListed(path, file)) messages.push_back(std::move(*message));
    }
    if (moved) {
        files::SyncFolder(cur.string());
        files::SyncFolder(fresh.string());
    }
    for (std::string& name : MessageNames(cur)) {
        const FileName file = Split(std::move(name));
        if (auto message = ReadListed(cur / file.name, file)) messages.push_back(std::move(*message));
    }
    std::sort(messages.begin(), messages.end(), [](const StoredMessage& a, const StoredMessage& b) {
        return a.time != b.time ? a.time > b.time : a.key > b.key;
    });
    return messages;
}

std::string LocalMailbox::Read(Folder folder, std::string_view key) const {
    const Located file = Locate(folder, key);
    const fs::path path = file.dir / file.name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw Cannot("read", path);
    std::string text;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            throw Cannot("read", path, error);
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

void LocalMailbox::SetFlag(Folder folder, std::string_view key, char flag, bool on) {
    const Located file = Locate(folder, key);
    std::string flags = file.flags;
    std::erase(flags, flag);
    if (on) flags += flag;
    const fs::path cur = FolderPath(folder) / "cur";
    const std::string name = NameWithFlags(file.key, flags);
    if (file.dir == cur && name == file.name) return;
    MoveFile(file.dir / file.name, cur / name);
    Sync(cur);
    if (file.dir != cur) Sync(file.dir);
}

void LocalMailbox::SetSeen(Folder folder, std::string_view key, bool seen) { SetFlag(folder, key, 'S', seen); }

void LocalMailbox::SetReplied(Folder folder, std::string_view key, bool replied) {
    SetFlag(folder, key, 'R', replied);
}

void LocalMailbox::Delete(Folder folder, std::string_view key) {
    if (folder != Folder::trash) return Move(folder, key, Folder::trash);
    const Located file = Locate(folder, key);
    const fs::path path = file.dir / file.name;
    if (unlink(path.c_str()) != 0) throw Cannot("delete", path);
    Sync(file.dir);
}

std::string LocalMailbox::Add(Folder folder, std::string_view message, std::string_view flags) {
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!std::all_of(flags.begin(), flags.end(), isLetter))
        throw std::runtime_error("the flags " + Quoted(flags) + " are not Maildir flags (letters only)");
    const fs::path tmp = FolderPath(folder) / "tmp";
    const fs::path cur = FolderPath(folder) / "cur";
    const std::string key = maildir::UniqueName();
    const fs::path written = tmp / key;
    const fs::path kept = cur / NameWithFlags(key, flags);

    const int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Cannot("create", written);
    int error = 0;
    if (!files::WriteAll(fd, UnixLines(message)) || fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        unlink(written.c_str());
        throw Cannot("write", written, error);
    }
    // A link never replaces a file; where the file system has none, a rename that refuses to.
    if (link(written.c_str(), kept.c_str()) == 0) {
        unlink(written.c_str());
    } else if (errno == EPERM || errno == ENOTSUP || errno == EXDEV) {
        if (renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
            error = errno;
            unlink(written.c_str());
            throw Cannot("move the message into", kept, error);
        }
    } else {
        error = errno;
        unlink(written.c_str());
        throw Cannot("move the message into", kept, error);
    }
    Sync(cur);
    return key;
}

void LocalMailbox::Move(Folder from, std::string_view key, Folder to) {
    const Located file = Locate(from, key);
    if (from == to) return;
    const fs::path cur = FolderPath(to) / "cur";
    // One rename: a crash leaves the message in one folder or the other, never in neither; both
    // folders synced, the move survives a power cut.
    MoveFile(file.dir / file.name, cur / NameWithFlags(file.key, file.flags));
    Sync(cur);
    Sync(file.dir);
}

}  // namespace tessaline::hosts
