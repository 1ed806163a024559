#include "tools/seen_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tessaline::hosts {
namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || std::strchr(".@_+:-", c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

bool WriteAll(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string Pop3Dialled(const tessaline::Options& options, const std::string& address) {
    const std::string host =
        options.pop3Server.empty() ? "mail." + address.substr(address.find('@') + 1) : options.pop3Server;
    const int port = options.pop3Port != 0                                       ? options.pop3Port
                     : options.pop3Security == tessaline::Security::implicit_tls ? 995
                                                                                 : 110;
    return host + ":" + std::to_string(port);
}

std::filesystem::path SeenIdsFile(const std::string& address, const std::string& dialled) {
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        state = std::filesystem::path(home) / ".local" / "state";
    } else {
        return {};
    }
    return state / "tessaline" / (Escaped(address) + "#" + Escaped(dialled) + ".uids");
}

std::optional<std::set<std::string>> ReadSeenIds(const std::filesystem::path& file) {
    std::set<std::string> ids;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return ids;
    std::ifstream in(file);
    if (!in) return std::nullopt;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) ids.insert(line);
    }
    return ids;
}

std::string WriteSeenIds(const std::filesystem::path& file, const std::set<std::string>& ids) {
    std::error_code ec;
    const std::filesystem::path folder = file.parent_path();
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return ec.message();
    // The folder is the user's alone: the ids say what mail came.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return std::strerror(errno);
    std::string text;
    for (const std::string& id : ids) text += id + "\n";
    const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    const int error = written ? 0 : errno;
    close(fd);
    if (error == 0 && std::rename(temporary.c_str(), file.c_str()) == 0) return "";
    const std::string why = std::strerror(error != 0 ? error : errno);
    std::remove(temporary.c_str());
    return why;
}

std::set<std::string> SeenAfter(const tessaline::RetrievalOutcome& outcome) {
    std::set<std::string> seen;
    for (const auto& skipped : outcome.skipped) seen.insert(skipped.uid);
    for (std::size_t row = 0; row < outcome.uids.size() && row < outcome.numbers.size(); ++row) {
        const bool deleted = std::find(outcome.deleted.begin(), outcome.deleted.end(), outcome.numbers[row]) !=
                             outcome.deleted.end();
        if (!deleted) seen.insert(outcome.uids[row]);
    }
    return seen;
}

}  // namespace tessaline::hosts
