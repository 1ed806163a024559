#include "tests/support/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessaline::testing {
namespace fs = std::filesystem;

namespace {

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

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

int ConnectLoopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ChildProcess::Running() {
    if (pid_ <= 0 || reaped_) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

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

bool WaitForGreeting(std::uint16_t port, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            char c = 0;
            bool greeted = poll(&p, 1, 2000) == 1 && read(fd, &c, 1) == 1;
            close(fd);
            if (greeted) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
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
    smtp_.reset();
    pop3_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

void MailServers::Start() {
    const std::string python = "/usr/bin/python3";
    const std::string dovecot = "/usr/sbin/dovecot";
    if (!Executable(python) || !Executable(dovecot)) {
        problem_ = "the test servers are not installed (run scripts/setup.sh)";
        return;
    }
    if (ports_.smtp == 0) ports_.smtp = FreePort();
    if (ports_.pop3 == 0) ports_.pop3 = FreePort();

    // Dovecot reads the mail as nobody (it refuses root); aiosmtpd writes it as whoever runs the
    // tests. Folders open to both keep the two apart from file ownership.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(Maildir() / sub);
    for (fs::path p : {root_ / "mail", root_ / "mail" / kUser, Maildir(), Maildir() / "cur", Maildir() / "new",
                       Maildir() / "tmp"})
        fs::permissions(p, fs::perms::all);
    fs::create_directories(root_ / "run");

    const bool root = geteuid() == 0;
    std::string user;
    if (!root) {
        if (passwd* pw = getpwuid(geteuid())) user = pw->pw_name;
    }
    WriteFile(root_ / "users", std::string(kUser) + ":{PLAIN}" + kPassword + "::::::\n");
    fs::permissions(root_ / "users", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
    std::string uid = root ? "65534" : std::to_string(geteuid());
    std::string gid = root ? "65534" : std::to_string(getegid());
    std::ostringstream conf;
    conf << "base_dir = " << (root_ / "run").string() << "\n"
         << "state_dir = " << (root_ / "run" / "state").string() << "\n"
         << "instance_name = tessaline-" << getpid() << "-" << ports_.pop3 << "\n"
         << "protocols = pop3\nlisten = 127.0.0.1\nssl = no\ndisable_plaintext_auth = no\n"
         << "auth_mechanisms = plain login\n"
         << "log_path = " << (root_ / "dovecot.log").string() << "\n"
         << "mail_location = maildir:~/Maildir\nmail_fsync = never\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%n "
         << (root_ / "users").string() << "\n}\n"
         << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home="
         << (root_ / "mail").string() << "/%n\n}\n"
         << "service pop3-login {\n  inet_listener pop3 {\n    port = " << ports_.pop3
         << "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n"
         << (root ? "" : "  chroot =\n") << "}\n";
    if (!root) {
        conf << "default_login_user = " << user << "\ndefault_internal_user = " << user << "\n"
             << "service anvil {\n  chroot =\n}\n";
    }
    WriteFile(root_ / "dovecot.conf", conf.str());

    pop3_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{dovecot, "-F", "-c", (root_ / "dovecot.conf").string()}, root_ / "dovecot.out");
    smtp_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{python, "-m", "aiosmtpd", "-n", "-c", "aiosmtpd.handlers.Mailbox",
                                 Maildir().string(), "-l", "127.0.0.1:" + std::to_string(ports_.smtp)},
        root_ / "aiosmtpd.out");
    if (!WaitForGreeting(ports_.pop3, 15)) {
        problem_ = "Dovecot did not start on 127.0.0.1:" + std::to_string(ports_.pop3) + ": " +
                   ReadFile(root_ / "dovecot.out") + DovecotLog();
    } else if (!WaitForGreeting(ports_.smtp, 15)) {
        problem_ = "aiosmtpd did not start on 127.0.0.1:" + std::to_string(ports_.smtp) + ": " +
                   ReadFile(root_ / "aiosmtpd.out");
    }
}

std::vector<std::string> MailServers::StoredMessages() const {
    std::vector<fs::path> files;
    for (const char* sub : {"new", "cur"})
        for (const auto& entry : fs::directory_iterator(Maildir() / sub)) files.push_back(entry.path());
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    std::vector<std::string> texts;
    for (const fs::path& f : files) texts.push_back(ReadFile(f));
    return texts;
}

void MailServers::Deliver(const std::string& name, const std::string& text) const {
    WriteFile(Maildir() / "tmp" / name, text);
    fs::rename(Maildir() / "tmp" / name, Maildir() / "new" / name);
}

std::string MailServers::DovecotLog() const { return ReadFile(root_ / "dovecot.log"); }

}  // namespace tessaline::testing
