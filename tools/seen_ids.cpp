/*
 * Keeps one text file of message ids per mailbox and server, so that a later retrieval can pass
 * over what was seen. The file is named from the address and the dialled HOST:PORT; its ids go
 * into the retrieval, and the set drawn from the outcome then replaces the file's list. The name
 * must come from the same server and port each time, or the list starts anew.
 */
#include "tools/seen_ids.hpp"

#include "common/private_file.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tessaline::hosts {
namespace {

// "%" is escaped as well, so "a/b" (a%2Fb) and "a%2Fb" (a%252Fb) get different files.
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
    const std::filesystem::path state = files::UserStateFolder();
    if (state.empty()) return {};
    return state / (Escaped(address) + "#" + Escaped(dialled) + ".uids");
}

std::optional<std::set<std::string>> ReadSeenIds(const std::filesystem::path& file) {
    std::set<std::string> ids;
    std::error_code ec;
    // No file yet means an empty list, as on a first run; where the check itself fails, the open
    // below decides.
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
    // Only the user may read the file: the ids say what mail came.
    std::string text;
    for (const std::string& id : ids) text += id + "\n";
    return files::WritePrivateFile(file, text);
}

std::set<std::string> SeenAfter(const tessaline::RetrievalOutcome& outcome) {
    std::set<std::string> seen;
    for (const auto& skipped : outcome.skipped) seen.insert(skipped.uid);
    // uids and numbers run in parallel: a row counts where both have it.
    for (std::size_t row = 0; row < outcome.uids.size() && row < outcome.numbers.size(); ++row) {
        const bool deleted = std::find(outcome.deleted.begin(), outcome.deleted.end(), outcome.numbers[row]) !=
                             outcome.deleted.end();
        if (!deleted) seen.insert(outcome.uids[row]);
    }
    return seen;
}

}  // namespace tessaline::hosts
