// Delivery into a Maildir: the whole message into tmp/, synced, linked into new/ under the same
// name, the name in tmp/ removed; new/ synced once for all of them before any is deleted. A reader sees the message whole or not at
// all; a crash at any moment leaves at most a file in tmp/ (which readers ignore and clean up
// after 36 hours), never part of a message in new/.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include <tessaline/delivery.hpp>

#include "common/maildir_name.hpp"
#include "delivery/files.hpp"

namespace tessaline {
namespace {

using delivery::CannotDo;

// FOLDER (and the folders it lies in), FOLDER/tmp, FOLDER/new and FOLDER/cur, made where
// missing. "" when they are there.
std::string MakeFolders(const std::string& folder) {
    struct stat there {};
    if (stat(folder.c_str(), &there) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    }
    for (const std::string& path : {folder, folder + "/tmp", folder + "/new", folder + "/cur"}) {
        if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat status {};
            if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
            errno = ENOTDIR;
        }
        return CannotDo("make the Maildir folder", path);
    }
    return "";
}

// What a Maildir target keeps between deliveries: its tmp/ and new/ folders, open (each file is
// named relative to them, so that no path is looked up again and again), and whether new/ has
// entries not yet synced.
struct MaildirState {
    std::string folder;
    int tmp = -1;
    int fresh = -1;  // new/
    bool unsynced = false;

    MaildirState() = default;
    MaildirState(const MaildirState&) = delete;
    MaildirState& operator=(const MaildirState&) = delete;
    ~MaildirState() { Close(); }
    void Close() {
        if (tmp >= 0) close(std::exchange(tmp, -1));
        if (fresh >= 0) close(std::exchange(fresh, -1));
    }
    // The folders made where missing, and opened. "" when they are there.
    std::string Open() {
        if (tmp >= 0 && fresh >= 0) return "";
        if (std::string failure = MakeFolders(folder); !failure.empty()) return failure;
        tmp = open((folder + "/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fresh = open((folder + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (tmp >= 0 && fresh >= 0) return "";
        const std::string failure = CannotDo("open the Maildir folder", folder);
        Close();
        return failure;
    }
};

// The message into tmp/NAME, synced; the file is removed again when that fails.
std::string WriteIntoTmp(const MaildirState& box, const std::string& name, const std::string& text) {
    const std::string path = box.folder + "/tmp/" + name;
    const int fd = openat(box.tmp, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return CannotDo("create", path);
    std::string failure;
    if (!delivery::WriteAll(fd, text)) failure = CannotDo("write", path);
    else if (fsync(fd) != 0) failure = CannotDo("sync", path);
    if (close(fd) != 0 && failure.empty()) failure = CannotDo("close", path);
    if (!failure.empty()) unlinkat(box.tmp, name.c_str(), 0);
    return failure;
}

// Moves tmp/NAME to new/NAME without ever replacing a file there: by a link where the file
// system has links, by a rename that refuses to replace where it has none.
std::string MoveIntoNew(const MaildirState& box, const std::string& name) {
    const std::string to = box.folder + "/new/" + name;
    if (linkat(box.tmp, name.c_str(), box.fresh, name.c_str(), 0) == 0) {
        unlinkat(box.tmp, name.c_str(), 0);
        return "";
    }
    if (errno == EEXIST) return CannotDo("deliver into", to);  // a name taken: never overwritten
    if (errno != EPERM && errno != ENOTSUP && errno != EXDEV) return CannotDo("move the message into", to);
    if (renameat2(box.tmp, name.c_str(), box.fresh, name.c_str(), RENAME_NOREPLACE) != 0)
        return CannotDo("move the message into", to);
    return "";
}

DeliveryResult DeliverToMaildir(MaildirState& box, const IncomingMessage& message) {
    if (std::string failure = box.Open(); !failure.empty()) return {false, failure};
    const std::string name = maildir::UniqueName();
    if (std::string failure = WriteIntoTmp(box, name, UnixLines(message.text)); !failure.empty()) {
        if (errno == ENOENT) box.Close();  // the folder went away meanwhile: made again next time
        return {false, failure};
    }
    if (std::string failure = MoveIntoNew(box, name); !failure.empty()) {
        unlinkat(box.tmp, name.c_str(), 0);
        return {false, failure};
    }
    box.unsynced = true;
    return {true, box.folder + "/new/" + name};
}

// Until new/ is synced its new entries may not survive a power cut: the server keeps its copies
// until then.
std::string SyncNew(MaildirState& box) {
    if (!box.unsynced) return "";
    if (fsync(box.fresh) != 0) return CannotDo("sync the folder", box.folder + "/new");
    box.unsynced = false;
    return "";
}

}  // namespace

DeliveryTarget MaildirDelivery(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    auto box = std::make_shared<MaildirState>();
    box->folder = std::move(folder);
    return DeliveryTarget([box](const IncomingMessage& message) { return DeliverToMaildir(*box, message); },
                          [box] { return SyncNew(*box); });
}

}  // namespace tessaline
