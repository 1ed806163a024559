// The control through real proxies on loopback: microsocks (SOCKS5, with and without a user name
// and password) and tinyproxy (HTTP CONNECT with Basic credentials), each started by the test on
// a free port, in front of the TLS servers of scripts/mail-servers.sh. Each path is judged on the
// proxy's side (its log names what it relayed) and by the mail that arrived through it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <tessaline/qorvane.hpp>

#include "tests/support/cli_run.hpp"
#include "tests/support/servers.hpp"

extern char** environ;

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAddress = "alice@example.test";
constexpr const char* kPassword = "secret";
constexpr const char* kProxyPassword = "proxy-pw-9f3";

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True once something accepts connections on 127.0.0.1:port; gives up after about 3 s.
bool Listening(std::uint16_t port) {
    for (int attempt = 0; attempt < 150; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A proxy started by the test, its output in its folder's log; stopped by its pid.
class ProxyProcess {
public:
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    // microsocks, with a user name and password where given.
    static std::unique_ptr<ProxyProcess> Socks(const std::string& user = "") {
        auto proxy = std::unique_ptr<ProxyProcess>(new ProxyProcess);
        std::vector<std::string> words{"/usr/bin/stdbuf", "-oL", "-eL", "/usr/bin/microsocks", "-i", "127.0.0.1",
                                       "-p", std::to_string(proxy->port_)};
        if (!user.empty()) words.insert(words.end(), {"-u", user, "-P", kProxyPassword});
        proxy->Start(words, proxy->dir_ / "proxy.log");
        return proxy;
    }

    // tinyproxy, tunnelling to the given ports only, with Basic credentials where given.
    static std::unique_ptr<ProxyProcess> Http(const std::vector<std::uint16_t>& connectPorts, const std::string& user = "") {
        auto proxy = std::unique_ptr<ProxyProcess>(new ProxyProcess);
        std::ofstream conf(proxy->dir_ / "tinyproxy.conf");
        conf << "Port " << proxy->port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Connect\n"
             << "LogFile \"" << (proxy->dir_ / "proxy.log").string() << "\"\n";
        for (std::uint16_t port : connectPorts) conf << "ConnectPort " << port << "\n";
        if (!user.empty()) conf << "BasicAuth " << user << " " << kProxyPassword << "\n";
        conf.close();
        proxy->Start({"/usr/bin/tinyproxy", "-d", "-c", (proxy->dir_ / "tinyproxy.conf").string()},
                     proxy->dir_ / "output.log");
        return proxy;
    }

    ~ProxyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::string& Problem() const { return problem_; }
    std::uint16_t Port() const { return port_; }
    std::string Log() const { return ReadAll(dir_ / "proxy.log"); }
    std::string Url(const std::string& scheme, const std::string& user = "", const std::string& password = kProxyPassword) const {
        return scheme + "://" + (user.empty() ? "" : user + ":" + password + "@") + "127.0.0.1:" + std::to_string(port_);
    }

private:
    ProxyProcess() : port_(FreePort()) {
        char folder[] = "/tmp/tessaline-proxy-XXXXXX";
        dir_ = ::mkdtemp(folder) ? folder : "/tmp";
        std::filesystem::permissions(dir_, std::filesystem::perms::all);  // tinyproxy writes its log as its user
    }

    void Start(const std::vector<std::string>& words, const std::filesystem::path& output) {
        if (!std::filesystem::exists(words[0]) || (words.size() > 3 && !std::filesystem::exists(words[3]) &&
                                                   words[0] == "/usr/bin/stdbuf")) {
            problem_ = words[0] + " or the proxy is missing (scripts/setup.sh installs microsocks and tinyproxy-bin)";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ <= 0 || !Listening(port_)) problem_ = words[0] + " did not start: " + ReadAll(output);
    }

    std::filesystem::path dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    std::string problem_;
};

class Proxies : public WithTlsMailServers {
protected:
    // The standard ports of mail.example.test go to the servers here; the proxy is asked for those.
    Options OptionsThrough(const std::string& proxy, Security smtp, Security pop3) {
        Options options;
        options.timeout = 10s;
        options.smtpSecurity = smtp;
        options.pop3Security = pop3;
        options.caFile = servers.CaFile();
        options.proxy = proxy;
        options.routes = {{"mail.example.test", 25, "127.0.0.1", servers.Port("starttls")},
                          {"mail.example.test", 465, "127.0.0.1", servers.Port("smtps")},
                          {"mail.example.test", 110, "127.0.0.1", servers.Port("pop3")},
                          {"mail.example.test", 995, "127.0.0.1", servers.Port("pop3s")}};
        options.trace = [this](const TraceLine& line) { trace.push_back(std::string(line.text)); };
        options.warning = [](const std::string& text) { ADD_FAILURE() << "warning: " << text; };
        return options;
    }

    static void Prepare(Qorvane& ctl, const std::string& subject) {
        ctl.LocalEmailAddress = kAddress;
        ctl.RemoteEmailAddress = kAddress;
        ctl.LocalPassword = kPassword;
        ctl.sendSubject = subject;
        ctl.sendMessage = "Sent through a proxy";
    }

    static const SendOutcome& Send(Qorvane& ctl) {
        ctl.SendMail();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress && std::chrono::steady_clock::now() < deadline)
            ProcessPendingEvents(100ms);
        return ctl.LastSendOutcome();
    }

    void ExpectNoProxyPassword(const std::string& text) const {
        EXPECT_EQ(text.find(kProxyPassword), std::string::npos) << text;
        for (const std::string& line : trace) EXPECT_EQ(line.find(kProxyPassword), std::string::npos) << line;
    }

    std::vector<std::string> trace;
};

#define START_OR_SKIP(proxy)                                               \
    do {                                                                   \
        if (!(proxy)->Problem().empty()) {                                 \
            if (std::getenv("CI")) FAIL() << (proxy)->Problem();           \
            GTEST_SKIP() << (proxy)->Problem();                            \
        }                                                                  \
    } while (false)

// STARTTLS to aiosmtpd and TLS from the first byte to Dovecot, inside the tunnel, the
// certificates checked for mail.example.test; the proxy's log shows both tunnels.
TEST_F(Proxies, SendAndRetrieveOverTlsThroughEachProxy) {
    auto socks = ProxyProcess::Socks("carol");
    START_OR_SKIP(socks);
    auto http = ProxyProcess::Http({servers.Port("starttls"), servers.Port("pop3s")}, "dave");
    START_OR_SKIP(http);
    struct Case {
        const char* what;
        ProxyProcess* proxy;
        std::string url;
        std::string logged;  // how the proxy's log names a tunnel, before the port
    } cases[] = {
        {"SOCKS5, resolved by the proxy", socks.get(), socks->Url("socks5h", "carol"), "connected to 127.0.0.1:"},
        {"SOCKS5, resolved here", socks.get(), socks->Url("socks5", "carol"), "connected to 127.0.0.1:"},
        {"HTTP CONNECT", http.get(), http->Url("http", "dave"), "CONNECT 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trace.clear();
        Qorvane ctl(OptionsThrough(c.url, Security::starttls, Security::implicit_tls));
        Prepare(ctl, c.what);
        const SendOutcome& sent = Send(ctl);
        ASSERT_TRUE(sent.Sent()) << sent.message;
        ctl.FlgDelete = true;
        ASSERT_NO_THROW(ctl.GetMail());
        EXPECT_EQ(ctl.recNumMess, 1);
        EXPECT_EQ(ctl.recSubject, c.what);
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "[TLS with mail.example.test: certificate verified]"), 2);
        const std::string log = c.proxy->Log();
        for (const char* port : {"starttls", "pop3s"})
            EXPECT_NE(log.find(c.logged + std::to_string(servers.Port(port))), std::string::npos) << port << " in\n" << log;
        ExpectNoProxyPassword(sent.message);
    }
    EXPECT_TRUE(servers.StoredMessages().empty()) << "each message was fetched and deleted";
}

// socks5h hands the proxy the name, socks5 the address it resolved to here.
TEST_F(Proxies, TheNameGoesToTheProxyOnlyWithSocks5h) {
    auto socks = ProxyProcess::Socks();
    START_OR_SKIP(socks);
    for (const char* scheme : {"socks5h", "socks5"}) {
        SCOPED_TRACE(scheme);
        Options options = OptionsThrough(socks->Url(scheme), Security::none, Security::none);
        options.pop3Server = "localhost";
        options.pop3Port = servers.Port("pop3");
        Qorvane ctl(options);
        Prepare(ctl, "unused");
        ASSERT_NO_THROW(ctl.GetMail());
        EXPECT_EQ(ctl.recNumMess, 0);
        const std::string name = std::string(scheme) == "socks5h" ? "localhost" : "127.0.0.1";
        EXPECT_NE(socks->Log().find("connected to " + name + ":" + std::to_string(servers.Port("pop3"))), std::string::npos)
            << socks->Log();
    }
}

// A refusal ends the call with connect_failed; the message names the proxy (its credentials
// masked) and what it answered.
TEST_F(Proxies, RefusalsNameTheProxyAndItsAnswer) {
    auto socks = ProxyProcess::Socks("carol");
    START_OR_SKIP(socks);
    auto http = ProxyProcess::Http({servers.Port("pop3s")}, "dave");
    START_OR_SKIP(http);
    const std::uint16_t closed = FreePort();
    struct Case {
        const char* what;
        std::string url;
        std::uint16_t pop3Port;  // 0: the route to Dovecot's pop3s
        std::vector<std::string> said;
    } cases[] = {
        {"a wrong SOCKS password", socks->Url("socks5h", "carol", "not-it"), 0,
         {"(through the proxy socks5h://********:********@127.0.0.1:", "the proxy refused the user name and password"}},
        {"no SOCKS credentials", socks->Url("socks5h"), 0, {"the proxy accepts none of the offered log-in methods"}},
        {"a closed port behind the SOCKS proxy", socks->Url("socks5h", "carol"), closed, {"(SOCKS reply "}},
        {"no HTTP credentials", http->Url("http"), 0, {"(\"HTTP/1.0 407 Proxy Authentication Required\")"}},
        {"a port the HTTP proxy does not tunnel to", http->Url("http", "dave"), servers.Port("pop3"),
         {"(through the proxy http://********:********@127.0.0.1:", "the proxy refused the tunnel (\"HTTP/1.1 403 Access violation\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = OptionsThrough(c.url, Security::none, Security::implicit_tls);
        if (c.pop3Port != 0) {
            options.pop3Security = Security::none;
            options.pop3Server = "127.0.0.1";
            options.pop3Port = c.pop3Port;
        }
        Qorvane ctl(options);
        Prepare(ctl, "unused");
        try {
            ctl.GetMail();
            ADD_FAILURE() << "GetMail went on";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::connect_failed)) << e.what();
            for (const std::string& words : c.said) EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
            ExpectNoProxyPassword(e.what());
            EXPECT_EQ(std::string(e.what()).find("not-it"), std::string::npos) << e.what();
        }
    }
}

// The CLI takes the proxy from ALL_PROXY, --proxy wins over it, and --no-proxy goes direct.
TEST_F(Proxies, TheCliTakesItsProxyFromAllProxyOrItsOptions) {
    auto socks = ProxyProcess::Socks("carol");
    START_OR_SKIP(socks);
    const std::string get = "get --address alice@example.test --pop3-server 127.0.0.1:" +
                            std::to_string(servers.Port("pop3")) + " --timeout 10 --list";
    const std::string password = "TESSALINE_PASSWORD=secret";
    const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
    struct Case {
        const char* what;
        std::string environment;
        std::string words;
        bool throughProxy;
    } cases[] = {
        {"ALL_PROXY", "ALL_PROXY=" + socks->Url("socks5h", "carol"), "", true},
        {"all_proxy", "all_proxy=" + socks->Url("socks5", "carol"), "", true},
        {"--proxy over ALL_PROXY", "ALL_PROXY=" + dead, " --proxy " + socks->Url("socks5h", "carol"), true},
        {"--no-proxy", "ALL_PROXY=" + dead, " --no-proxy", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t logBefore = socks->Log().size();
        const CliRun run = RunCli(get + c.words, password + " " + c.environment);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find(kProxyPassword), std::string::npos) << run.output;
        const bool relayed = socks->Log().find("connected to", logBefore) != std::string::npos;
        EXPECT_EQ(relayed, c.throughProxy) << socks->Log();
    }
    const CliRun refused = RunCli(get, password + " ALL_PROXY=socks4://carol:" + std::string(kProxyPassword) + "@127.0.0.1:1");
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("ALL_PROXY wants socks5h://HOST:PORT"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find(kProxyPassword), std::string::npos) << refused.output;
}

}  // namespace
}  // namespace tessaline::testing
