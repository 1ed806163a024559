// Saving the attachments of the messages get shows (saving.hpp).

#include "tools/cli/saving.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <tessaline/qorvane.hpp>

#include "tools/cli/status.hpp"
#include "tools/terminal_text.hpp"

namespace tessaline::cli {

namespace {

// A file name from a message, safe to create in a folder: no path separators or control
// characters (each becomes "_"), no leading dot (no hidden file, no ".."), not empty.
std::string SafeFileName(const std::string& name) {
    std::string safe;
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name[at]);
        // A right-to-left override would show "\u202etxt.exe" as "exe.txt".
        if (tessaline::hosts::IsBidiControlAt(name, at)) {
            safe += '_';
            at += 2;
        } else {
            safe += (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
        }
    }
    safe.erase(0, safe.find_first_not_of(". "));
    constexpr std::size_t kLongest = 200;  // room for " (2)" within the 255 bytes of a name
    if (safe.size() > kLongest) {
        std::size_t cut = kLongest;
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        safe.resize(cut);
    }
    return safe.empty() ? "attachment" : safe;
}

// A new file in dir, written a piece at a time: name, else "name (2).ext", "name (3).ext" and so
// on; O_EXCL makes sure that no file there is ever overwritten. A file not finished (a write
// failed, or the reading of the attachment ended early) is removed: part of a file is no
// attachment.
class NewFile {
public:
    NewFile(const std::string& dir, const std::string& name) {
        const std::size_t dot = name.rfind('.');
        const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        constexpr int kTries = 1000;
        for (int copy = 1; copy <= kTries; ++copy) {
            path_ = dir + "/" + (copy == 1 ? name : stem + " (" + std::to_string(copy) + ")" + extension);
            fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd_ < 0 && errno == EEXIST) continue;
            if (fd_ < 0) throw LocalFailure{"cannot create " + path_ + ": " + std::strerror(errno)};
            return;
        }
        throw LocalFailure{"cannot save " + name + " in " + dir + ": " + std::to_string(kTries) + " files of that name are there"};
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (fd_ < 0) return;
        close(fd_);
        unlink(path_.c_str());
    }

    void Write(std::string_view bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
            if (n <= 0) throw LocalFailure{"cannot write " + path_ + ": " + std::strerror(errno)};
            written += static_cast<std::size_t>(n);
        }
    }
    // The path written.
    std::string Finish() {
        const int fd = std::exchange(fd_, -1);
        if (close(fd) != 0) {
            const std::string why = std::strerror(errno);
            unlink(path_.c_str());
            throw LocalFailure{"cannot write " + path_ + ": " + why};
        }
        return path_;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

// The folder of --save-attachments, checked before any mail is fetched: with --delete the
// messages are gone from the server by the time their files are written.
void CheckSaveFolder(const std::string& dir) {
    if (dir.empty()) throw UsageError{"--save-attachments wants a folder"};
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) throw UsageError{"--save-attachments: there is no folder " + dir};
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        throw UsageError{"--save-attachments: cannot write into " + dir + ": " + std::strerror(errno)};
}

// The attachments of message saved in dir, each written out as it is read and closed before
// the next. Throws LocalFailure where one cannot be saved.
void SaveAttachments(std::string_view message, const std::string& dir, std::ostream& notes) {
    std::optional<NewFile> file;
    tessaline::AttachmentSink sink;
    sink.begin = [&](std::size_t, const tessaline::Attachment& attachment) { file.emplace(dir, SafeFileName(attachment.fileName)); };
    sink.piece = [&](std::string_view piece) { file->Write(piece); };
    sink.end = [&](std::size_t, std::size_t) {
        notes << "saved: " << tessaline::hosts::ForTerminal(file->Finish(), tessaline::hosts::Shown::field) << "\n";
        file.reset();
    };
    tessaline::MessageView::ReadAttachments(message, sink);
}

}  // namespace tessaline::cli
