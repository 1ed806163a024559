#pragma once
// The user's own files of the hosts (the ids of the messages seen, the OAuth 2.0 sign-ins): a
// folder of mode 0700 under the user's state folder, each file written whole in one step and
// readable by the user alone from the moment it exists. Header-only: the hosts take it, the
// library does not.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/file_io.hpp"

namespace tessaline::files {

// Writes `text` into `file` in one step: a new file of mode 0600 (whatever the umask), synced,
// renamed over the old one; the folder is made with mode 0700 where it is missing. "" when
// done, otherwise why not (and the old file is as it was).
inline std::string WritePrivateFile(const std::filesystem::path& file, const std::string& text) {
    std::error_code ec;
    const std::filesystem::path folder = file.parent_path();
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return ec.message();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    // mkstemp makes the file 0600 whatever the umask: never readable by others, not even empty.
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return std::strerror(errno);
    const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    const int error = written ? 0 : errno;
    close(fd);
    if (error == 0 && std::rename(temporary.c_str(), file.c_str()) == 0) return "";
    const std::string why = std::strerror(error != 0 ? error : errno);
    std::remove(temporary.c_str());
    return why;
}

// $XDG_STATE_HOME/tessaline, else ~/.local/state/tessaline; empty where neither is known.
inline std::filesystem::path UserStateFolder() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / "tessaline";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "state" / "tessaline";
    return {};
}

}  // namespace tessaline::files
