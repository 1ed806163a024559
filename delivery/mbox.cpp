// Delivery into an mbox file, in the mboxrd form that mutt, mpop and Python's mailbox module
// read: "From SENDER DATE", the message with every line that begins with ">*From " quoted by one
// more ">", and an empty line. The append runs under both locks mail programs take on an mbox:
// fcntl on the file and the dotlock FILE.lock (liblockfile), each waited for within a bound. A
// failed append is cut back off, so the file holds whole messages only.

#include <fcntl.h>
#include <lockfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include <tessaline/delivery.hpp>

#include "delivery/files.hpp"

namespace tessaline {
namespace {

using Clock = std::chrono::steady_clock;
using delivery::CannotDo;
constexpr auto kLockRetry = std::chrono::milliseconds(100);

bool IsFromLine(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] == '>') ++at;
    return line.substr(at).starts_with("From ");
}

// The envelope sender for the "From " line: the address of Return-Path in the header where it
// is a plain one, otherwise MAILER-DAEMON, as delivery agents write it.
std::string EnvelopeSender(std::string_view lines) {
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        const std::string_view line = lines.substr(at, end - at);
        if (line.empty()) break;  // the end of the header
        if (line.size() > 12 && (line.substr(0, 12) == "Return-Path:" || line.substr(0, 12) == "return-path:")) {
            std::string_view value = line.substr(12);
            const std::size_t open = value.find('<'), close = value.find('>');
            if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1) {
                const std::string_view address = value.substr(open + 1, close - open - 1);
                bool plain = address.size() <= 254;
                for (unsigned char c : address) plain = plain && c > ' ' && c < 127;
                if (plain) return std::string(address);
            }
            break;
        }
        at = end + 1;
    }
    return "MAILER-DAEMON";
}

// The "From " line, the quoted message and the empty line after it.
std::string MboxEntry(std::string_view text) {
    const std::string lines = UnixLines(text);
    std::string entry;
    entry.reserve(lines.size() + lines.size() / 64 + 80);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &utc);
    entry += "From " + EnvelopeSender(lines) + " " + date + "\n";
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        const std::string_view line = std::string_view(lines).substr(at, end - at);
        if (IsFromLine(line)) entry += '>';
        entry += line;
        entry += '\n';
        at = end + 1;
    }
    entry += '\n';
    return entry;
}

// Waits for the file's fcntl lock and the dotlock, each tried again every 100 ms until `until`.
class MboxLock {
public:
    MboxLock(int fd, const std::string& file, Clock::time_point until) : fd_(fd), dotlock_(file + ".lock") {
        while (!TryFcntl()) {
            if (errno != EACCES && errno != EAGAIN) { Fail("lock", file); return; }
            if (Clock::now() >= until) { Fail("lock (another program holds it)", file); return; }
            std::this_thread::sleep_for(kLockRetry);
        }
        fcntlHeld_ = true;
        for (;;) {
            // L_PID writes our pid into the dotlock, so that a lock left by a process that has
            // ended is known as stale and removed.
            const int result = lockfile_create(dotlock_.c_str(), 0, L_PID);
            if (result == L_SUCCESS) break;
            if (result != L_MAXTRYS) { Fail("take the dotlock", dotlock_); return; }
            if (Clock::now() >= until) {
                errno = EAGAIN;
                Fail("take the dotlock (another program holds it)", dotlock_);
                return;
            }
            std::this_thread::sleep_for(kLockRetry);
        }
        dotlockHeld_ = true;
    }
    ~MboxLock() {
        if (dotlockHeld_) lockfile_remove(dotlock_.c_str());
        if (fcntlHeld_) {
            struct flock unlock {};
            unlock.l_type = F_UNLCK;
            unlock.l_whence = SEEK_SET;
            fcntl(fd_, F_SETLK, &unlock);
        }
    }
    MboxLock(const MboxLock&) = delete;
    MboxLock& operator=(const MboxLock&) = delete;
    const std::string& Failure() const { return failure_; }

private:
    bool TryFcntl() {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return fcntl(fd_, F_SETLK, &whole) == 0;
    }
    void Fail(std::string_view what, const std::string& path) { failure_ = CannotDo(what, path); }

    int fd_;
    std::string dotlock_;
    bool fcntlHeld_ = false;
    bool dotlockHeld_ = false;
    std::string failure_;
};

DeliveryResult AppendToMbox(const std::string& file, std::chrono::milliseconds lockWait, const IncomingMessage& message) {
    const std::string entry = MboxEntry(message.text);
    const int fd = open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return {false, CannotDo("open the mbox", file)};
    DeliveryResult result;
    {
        MboxLock lock(fd, file, Clock::now() + lockWait);
        if (!lock.Failure().empty()) {
            close(fd);
            return {false, lock.Failure()};
        }
        struct stat before {};
        if (fstat(fd, &before) != 0) {
            result.detail = CannotDo("read the size of", file);
        } else if (!delivery::WriteAll(fd, entry) || fsync(fd) != 0) {
            result.detail = CannotDo("append to", file);
            // Part of a message would read as a message of its own: the file goes back to its size.
            if (ftruncate(fd, before.st_size) == 0) fsync(fd);
        } else {
            result = {true, file};
        }
    }
    if (close(fd) != 0 && result.delivered) result = {false, CannotDo("close", file)};
    return result;
}

}  // namespace

DeliveryTarget MboxDelivery(std::string file, std::chrono::milliseconds lockWait) {
    return [file = std::move(file), lockWait](const IncomingMessage& message) {
        return AppendToMbox(file, lockWait, message);
    };
}

}  // namespace tessaline
