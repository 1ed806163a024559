/*
 * Runs a shell script that starts and stops real mail servers, with a temporary folder for each
 * object. A constructor makes the folder, starts the servers with the script's output in
 * start.log, and on failure leaves the reason in problem_, which callers read through Problem()
 * before using the servers. StoredMessages and Deliver then work on the Maildir files below root_.
 * The destructor stops the servers before it removes that folder, and an empty root_ tells it that
 * there is nothing to do.
 */
#include "tests/support/servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessaline::testing {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace

// Binding with sin_port at zero makes the kernel pick a port, which getsockname then reports. The
// socket is closed before returning so that a server can bind that port itself.
std::uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

MailServers::MailServers(ServerPorts ports) : ports_(ports) {
    char pattern[] = "/tmp/tessaline-servers-XXXXXX";
    if (!mkdtemp(pattern)) {
        problem_ = "cannot make a temporary folder";
        return;
    }
    root_ = pattern;
    Start();
}

MailServers::~MailServers() {
    if (!root_.empty()) Stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

// The same script starts the servers for the demo and the benchmarks, so all three run them
// with one configuration.
void MailServers::Start() {
    // The chosen port is written back to ports_, so SmtpPort() and Pop3Port() report the real
    // number and not the 0 that was asked for.
    if (ports_.smtp == 0) ports_.smtp = FreePort();
    if (ports_.pop3 == 0) ports_.pop3 = FreePort();
    const fs::path log = root_ / "start.log";
    std::string command = std::string(TESSALINE_SOURCE_DIR) + "/scripts/mail-servers.sh start '" + root_.string() +
                          "' " + std::to_string(ports_.smtp) + " " + std::to_string(ports_.pop3) + " >'" +
                          log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) problem_ = "the mail servers did not start: " + ReadFile(log);
}

void MailServers::Stop() {
    std::string command = std::string(TESSALINE_SOURCE_DIR) + "/scripts/mail-servers.sh stop '" + root_.string() + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not stop the mail servers in %s\n", root_.c_str());
}

namespace {

// Every message of the Maildir. The server may still be moving a message from new/ to cur/ (a
// session of a client that just went away): a file that is gone by the time it is read means
// the listing was no snapshot, and it is made again, a bounded number of times.
std::vector<std::string> MessagesIn(const fs::path& maildir) {
    std::vector<std::string> texts;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::vector<fs::path> files;
        for (const char* sub : {"new", "cur"})
            for (const auto& entry : fs::directory_iterator(maildir / sub)) files.push_back(entry.path());
        // Sorting by file name, not by whole path, mixes new/ and cur/ into one order; by path,
        // all of cur/ would come first.
        std::sort(files.begin(), files.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
        texts.clear();
        bool whole = true;
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            // A file moved away since the listing fails to open. One such file makes the whole
            // attempt invalid, as its message may be missing or listed under an old name.
            whole = whole && in.good();
            std::ostringstream out;
            out << in.rdbuf();
            texts.push_back(out.str());
        }
        if (whole) return texts;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After 50 attempts, with about a second of pauses, the last listing is returned as it is,
    // with an empty text for a file that could not be opened.
    return texts;
}

std::string Script(const std::string& words) { return std::string(TESSALINE_SOURCE_DIR) + "/scripts/mail-servers.sh " + words; }

}  // namespace

std::vector<std::string> MailServers::StoredMessages() const { return MessagesIn(Maildir()); }

TlsMailServers::TlsMailServers(const std::string& mode) {
    char pattern[] = "/tmp/tessaline-tls-XXXXXX";
    if (!mkdtemp(pattern)) {
        problem_ = "cannot make a temporary folder";
        return;
    }
    root_ = pattern;
    const fs::path log = root_ / "start.log";
    if (std::system(Script(mode + " '" + root_.string() + "' >'" + log.string() + "' 2>&1").c_str()) != 0) {
        problem_ = "the TLS mail servers did not start: " + ReadFile(log);
        return;
    }
    // The ports file holds pairs of a name and a number separated by white space; reading ends at
    // the first pair that does not parse.
    std::istringstream lines(ReadFile(root_ / "ports"));
    std::string name;
    for (unsigned port; lines >> name >> port;) ports_[name] = static_cast<std::uint16_t>(port);
}

TlsMailServers::~TlsMailServers() {
    if (root_.empty()) return;
    if (std::system(Script("stop '" + root_.string() + "'").c_str()) != 0)
        std::fprintf(stderr, "could not stop the TLS mail servers in %s\n", root_.c_str());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

// An unknown name gives 0, as does every name when the servers did not start.
std::uint16_t TlsMailServers::Port(const std::string& name) const {
    auto found = ports_.find(name);
    return found == ports_.end() ? 0 : found->second;
}

std::vector<std::string> TlsMailServers::StoredMessages() const { return MessagesIn(Maildir()); }

void MailServers::Deliver(const std::string& name, const std::string& text) const {
    // The text is written in tmp/ and then renamed into new/, so that a reader of new/ finds the
    // message whole. The name must be unique, since a rename replaces a file of the same name.
    WriteFile(Maildir() / "tmp" / name, text);
    fs::rename(Maildir() / "tmp" / name, Maildir() / "new" / name);
}

}  // namespace tessaline::testing
