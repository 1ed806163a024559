// tessaline oauth2 login and --oauth2 against a real authorization server on loopback
// (oidc-provider over HTTPS, scripts/oauth-provider.sh) and the OAuth 2.0 mail servers, whose
// Dovecot and aiosmtpd ask that server's introspection endpoint about every token
// (scripts/mail-servers.sh start-oauth DIR PROVIDER_DIR). The user's browser is played by
// tests/integration/oauth_browser.py: it approves device codes, and stands in for xdg-open.
// OAuth2SignIn keeps the keyring out of reach (a bus address that leads nowhere), so tokens go
// to files; OAuth2Keyring gives each test a private session bus with GNOME Keyring on it
// (tests/integration/keyring.sh).

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "oauth2/failure.hpp"
#include "oauth2/session.hpp"
#include "oauth2/token_store.hpp"

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;
const std::string kSource = TESSALINE_SOURCE_DIR;
const std::string kBrowser = kSource + "/tests/integration/oauth_browser.py";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteScript(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

std::string PortIn(const fs::path& ports, const std::string& name) {
    std::istringstream lines(ReadFile(ports));
    std::string found;
    for (std::string key, port; lines >> key >> port;)
        if (key == name) found = port;
    return found;
}

struct CliRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs the CLI with `words` in `environment`; `onLine` sees each line as it comes, while the CLI
// still runs (the device grant waits for the test to approve it).
CliRun RunCli(const std::string& environment, const std::string& words,
           const std::function<void(const std::string&)>& onLine = {}) {
    const std::string command = "env " + environment + " " + TESSALINE_CLI + " " + words + " </dev/null 2>&1";
    CliRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe)) {
        run.output += line;
        if (onLine) onLine(line);
    }
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

class OAuth2SignIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tessaline-oauth2-XXXXXX";
        if (!mkdtemp(pattern)) {
            problem = "cannot make a temporary folder";
            return;
        }
        root = pattern;
        // Dovecot's auth process, another user, reads the provider's CA certificate in here.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(root / "provider");
        fs::create_directories(root / "mail");
        const std::string log = (root / "start.log").string();
        if (std::system((kSource + "/scripts/oauth-provider.sh start '" + (root / "provider").string() + "' >'" + log +
                         "' 2>&1").c_str()) != 0 ||
            std::system((kSource + "/scripts/mail-servers.sh start-oauth '" + (root / "mail").string() + "' '" +
                         (root / "provider").string() + "' >>'" + log + "' 2>&1").c_str()) != 0) {
            problem = "the authorization server or the mail servers did not start: " + ReadFile(log);
            return;
        }
        issuer = "https://127.0.0.1:" + ReadFile(root / "provider" / "provider-port");
        while (!issuer.empty() && (issuer.back() == '\n' || issuer.back() == '\r')) issuer.pop_back();
        const fs::path ports = root / "mail" / "ports";
        routes = "--timeout 15 --insecure-auth-without-tls --route mail.example.test:25=127.0.0.1:" +
                 PortIn(ports, "smtp") + " --route mail.example.test:110=127.0.0.1:" + PortIn(ports, "pop3");
    }

    static void TearDownTestSuite() {
        if (root.empty()) return;
        std::system((kSource + "/scripts/mail-servers.sh stop '" + (root / "mail").string() + "'").c_str());
        std::system((kSource + "/scripts/oauth-provider.sh stop '" + (root / "provider").string() + "'").c_str());
        std::error_code ignored;
        if (!std::getenv("KEEP_OAUTH2_TEST")) fs::remove_all(root, ignored);
    }

    void SetUp() override {
        if (!problem.empty()) {
            if (std::getenv("CI")) FAIL() << problem;
            GTEST_SKIP() << problem;
        }
        home = root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(home / "bin");
        // xdg-open is the scripted browser; "none" has no xdg-open at all.
        WriteScript(home / "bin" / "xdg-open", "#!/bin/sh\nexec /usr/bin/python3 " + kBrowser + " \"$1\"\n");
        fs::create_directories(home / "none");
    }

    std::string CaFile() const { return (root / "provider" / "pki" / "ca.pem").string(); }

    // The CLI's environment: its own state folder, no keyring, the scripted browser.
    std::string Environment(const std::string& extra = "") const {
        return "XDG_STATE_HOME='" + (home / "state").string() + "' DBUS_SESSION_BUS_ADDRESS='" + bus + "'" +
               " DISPLAY= PATH='" + (home / "bin").string() + ":/usr/bin:/bin' OAUTH_BROWSER_CA='" + CaFile() + "' " +
               extraEnvironment + extra;
    }

    std::string Login(const std::string& address, const std::string& flow, const std::string& client = "tessaline-test") const {
        return "oauth2 login --address " + address + " --issuer " + issuer + " --client-id " + client +
               " --scope mail --flow " + flow + " --cafile '" + CaFile() + "' --timeout 60";
    }

    // Signs in by the device grant: the test approves the code as soon as the CLI shows it.
    CliRun DeviceLogin(const std::string& address, const std::string& client = "tessaline-test") const {
        return RunCli(Environment(), Login(address, "device", client), [this](const std::string& line) {
            const std::size_t at = line.find("https://");
            if (line.starts_with("or open ") && at != std::string::npos) {
                const std::string url = line.substr(at, line.find_first_of(" \n", at) - at);
                const std::string approve = "OAUTH_BROWSER_CA='" + CaFile() + "' /usr/bin/python3 " + kBrowser +
                                            " device '" + url + "' >/dev/null 2>&1";
                EXPECT_EQ(std::system(approve.c_str()), 0) << "the device code was not approved";
            }
        });
    }

    // The sign-in files in the state folder.
    std::vector<fs::path> TokenFiles() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator entry(home / "state" / "tessaline", ec), end; !ec && entry != end; entry.increment(ec))
            if (entry->path().filename().string().starts_with("oauth2-")) files.push_back(entry->path());
        return files;
    }

    std::string KeptRefreshToken() const {
        const auto files = TokenFiles();
        if (files.size() != 1) return "";
        const auto record = nlohmann::json::parse(ReadFile(files.front()), nullptr, false);
        return record.is_object() ? record.value("refresh_token", "") : "";
    }

    // No refresh token kept so far, and nothing that looks like a token (43 or more base64url
    // characters: the server's tokens and their base64 in a SASL line), shows in the output.
    // The browser's authorization address is the one long value a login may print (its PKCE
    // challenge), and it is left out.
    void ExpectNoToken(const CliRun& run) {
        for (const std::string& token : seenTokens) EXPECT_EQ(run.output.find(token), std::string::npos) << run.output;
        std::string rest;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("/auth?") != std::string::npos) continue;
            // The test's own folders have long names of their own.
            for (std::size_t at; (at = line.find(root.string())) != std::string::npos;) line.replace(at, root.string().size(), "ROOT");
            rest += line + "\n";
        }
        EXPECT_FALSE(std::regex_search(rest, std::regex("[A-Za-z0-9_=+-]{43,}"))) << run.output;
    }

    void Remember(const std::string& token) {
        if (!token.empty()) seenTokens.push_back(token);
    }

    static inline fs::path root;
    static inline std::string problem, issuer, routes;
    fs::path home;
    std::string bus = "unix:path=/nonexistent/bus";
    std::string extraEnvironment;
    std::vector<std::string> seenTokens;
};

// The device grant, then mail both ways with access tokens refreshed from the kept refresh
// token, each run in a new process: the provider rotates the refresh token at every use and
// takes the old one as a sign of theft, so the second retrieval works only where the first
// kept the new one.
TEST_F(OAuth2SignIn, DeviceGrantThenSendAndGetWithRotatedTokens) {
    const CliRun login = DeviceLogin("alice@example.test");
    ASSERT_EQ(login.status, 0) << login.output;
    EXPECT_NE(login.output.find("enter the code "), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("kept unencrypted in"), std::string::npos) << login.output;
    const auto files = TokenFiles();
    ASSERT_EQ(files.size(), 1u);
    struct stat file {}, folder {};
    ASSERT_EQ(stat(files.front().c_str(), &file), 0);
    ASSERT_EQ(stat(files.front().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    Remember(KeptRefreshToken());
    ASSERT_FALSE(seenTokens.empty());
    ExpectNoToken(login);

    const CliRun sent = RunCli(Environment(), "send --oauth2 --from alice@example.test --to alice@example.test "
                                           "--subject 'Signed in' --text 'By a refreshed token' --trace " + routes);
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_NE(sent.output.find("AUTH OAUTHBEARER ********"), std::string::npos) << sent.output;
    Remember(KeptRefreshToken());
    EXPECT_NE(seenTokens.back(), seenTokens.front()) << "the rotated refresh token was not kept";
    ExpectNoToken(sent);

    for (int round = 0; round < 2; ++round) {
        const CliRun got = RunCli(Environment(), "get --oauth2 --address alice@example.test --all --trace " + routes);
        EXPECT_EQ(got.status, 0) << got.output;
        EXPECT_NE(got.output.find("Subject: Signed in"), std::string::npos) << got.output;
        Remember(KeptRefreshToken());
        ExpectNoToken(got);
    }
}

// The browser flow: PKCE through the loopback listener, the scripted browser logging in and
// consenting. A redirect with another state is turned away with an error page and the sign-in
// waits on: alone, it signs nothing in and keeps nothing; before the real redirect, along with a
// connection that sends nothing held open throughout (another local page, say), it stops
// nothing. Logout revokes the token at the server (a copy of the file put back no longer works)
// and forgets it.
TEST_F(OAuth2SignIn, BrowserFlowWrongStateAndLogout) {
    const std::string browserLog = (home / "browser.log").string();
    const CliRun wrong = RunCli(Environment("OAUTH_BROWSER_STATE=wrong OAUTH_BROWSER_LOG='" + browserLog + "'"),
                                Login("alice@example.test", "browser") + " --timeout 3");
    EXPECT_EQ(wrong.status, 4) << wrong.output;
    EXPECT_NE(wrong.output.find("in time (1 request with another state was turned away)"), std::string::npos)
        << wrong.output;
    EXPECT_NE(ReadFile(browserLog).find("listener answered 400\n"), std::string::npos) << ReadFile(browserLog);
    EXPECT_TRUE(TokenFiles().empty());
    ExpectNoToken(wrong);
    fs::remove(browserLog);

    const CliRun login = RunCli(Environment("OAUTH_BROWSER_STATE=wrong-first OAUTH_BROWSER_LOG='" + browserLog + "'"),
                                Login("alice@example.test", "browser"));
    ASSERT_EQ(login.status, 0) << login.output;
    // The page with another state was answered (and turned away) before the real redirect came.
    EXPECT_NE(ReadFile(browserLog).find("listener answered 400\nredirected to /callback\n"), std::string::npos)
        << ReadFile(browserLog);
    EXPECT_NE(login.output.find("code_challenge_method=S256"), std::string::npos) << login.output;
    Remember(KeptRefreshToken());
    ExpectNoToken(login);

    const CliRun got = RunCli(Environment(), "get --oauth2 --address alice@example.test --list " + routes);
    EXPECT_EQ(got.status, 0) << got.output;
    Remember(KeptRefreshToken());
    ExpectNoToken(got);

    const fs::path file = TokenFiles().at(0), copy = home / "copy.json";
    fs::copy_file(file, copy);
    const CliRun logout = RunCli(Environment(), "oauth2 logout --address alice@example.test");
    EXPECT_EQ(logout.status, 0) << logout.output;
    EXPECT_NE(logout.output.find("signed out: alice@example.test"), std::string::npos) << logout.output;
    EXPECT_EQ(logout.output.find("did not revoke"), std::string::npos) << logout.output;
    EXPECT_TRUE(TokenFiles().empty());
    ExpectNoToken(logout);

    const CliRun signedOut = RunCli(Environment(), "get --oauth2 --address alice@example.test " + routes);
    EXPECT_EQ(signedOut.status, 2) << signedOut.output;
    EXPECT_NE(signedOut.output.find("no OAuth 2.0 sign-in is kept for alice@example.test: run tessaline oauth2 login"),
              std::string::npos)
        << signedOut.output;

    fs::rename(copy, file);
    const CliRun revoked = RunCli(Environment(), "get --oauth2 --address alice@example.test " + routes);
    EXPECT_EQ(revoked.status, 3) << revoked.output;
    EXPECT_NE(revoked.output.find("no longer takes the stored sign-in: invalid_grant"), std::string::npos) << revoked.output;
    ExpectNoToken(revoked);
}

// A refresh token past its lifetime (3 s for this client) is a clear error, not a hang or a
// mail server's refusal.
TEST_F(OAuth2SignIn, AnExpiredRefreshTokenIsAClearError) {
    const CliRun login = RunCli(Environment(), Login("alice@example.test", "browser", "tessaline-short-lived"));
    ASSERT_EQ(login.status, 0) << login.output;
    Remember(KeptRefreshToken());
    sleep(4);
    const CliRun expired = RunCli(Environment(), "send --oauth2 --from alice@example.test --to alice@example.test "
                                              "--subject Late --text late " + routes);
    EXPECT_EQ(expired.status, 3) << expired.output;
    EXPECT_NE(expired.output.find("no longer takes the stored sign-in: invalid_grant"), std::string::npos) << expired.output;
    ExpectNoToken(expired);
}

// Neither flow waits past its limit: a browser that never comes back, and no browser at all
// (the address is printed instead); a device code nobody approves.
TEST_F(OAuth2SignIn, FlowsEndAtTheirLimit) {
    WriteScript(home / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    const std::string limited = " --timeout 3";
    const CliRun noReturn = RunCli(Environment(), Login("alice@example.test", "browser") + limited);
    EXPECT_EQ(noReturn.status, 4) << noReturn.output;
    EXPECT_NE(noReturn.output.find("did not come back to http://127.0.0.1:"), std::string::npos) << noReturn.output;

    const std::string noBrowser = "XDG_STATE_HOME='" + (home / "state").string() +
                                  "' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus PATH='" + (home / "none").string() + "'";
    const CliRun unopened = RunCli(noBrowser, Login("alice@example.test", "browser") + limited);
    EXPECT_EQ(unopened.status, 4) << unopened.output;
    EXPECT_NE(unopened.output.find("No browser could be opened. Open this address to sign in:\n" + issuer + "/auth?"),
              std::string::npos)
        << unopened.output;

    const CliRun unapproved = RunCli(Environment(), Login("alice@example.test", "device") + " --timeout 7");
    EXPECT_EQ(unapproved.status, 3) << unapproved.output;
    EXPECT_NE(unapproved.output.find("the code was not approved in time (7 s)"), std::string::npos) << unapproved.output;
    EXPECT_TRUE(TokenFiles().empty());
}

// Several processes of the user that refresh at the same moment take turns under the account's
// lock, each with the refresh token the one before it kept: the provider takes a rotated token
// used twice as stolen and would end the sign-in for all of them.
TEST_F(OAuth2SignIn, ProcessesRefreshingAtOnceKeepTheSignIn) {
    const CliRun login = RunCli(Environment(), Login("alice@example.test", "browser"));
    ASSERT_EQ(login.status, 0) << login.output;
    Remember(KeptRefreshToken());
    constexpr int kProcesses = 3;
    std::vector<CliRun> runs(kProcesses);
    std::vector<std::thread> processes;
    for (CliRun& run : runs)
        processes.emplace_back([&] { run = RunCli(Environment(), "get --oauth2 --address alice@example.test --list " + routes); });
    for (std::thread& process : processes) process.join();
    for (const CliRun& run : runs) {
        EXPECT_EQ(run.status, 0) << run.output;
        ExpectNoToken(run);
    }
    const CliRun after = RunCli(Environment(), "get --oauth2 --address alice@example.test --list " + routes);
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_NE(KeptRefreshToken(), seenTokens.front());
}

// A token the mail server refuses as invalid is dropped, and the message goes once more with a
// freshly refreshed one; a second refusal ends the send with what to do, not a third try. The
// SMTP server here refuses as many tokens as the file refuse-tokens says.
TEST_F(OAuth2SignIn, ARefusedTokenIsReplacedOnce) {
    ASSERT_EQ(RunCli(Environment(), Login("alice@example.test", "browser")).status, 0);
    Remember(KeptRefreshToken());
    const fs::path refusals = root / "mail" / "refuse-tokens";
    const std::string send = "send --oauth2 --from alice@example.test --to alice@example.test --subject Again --text t " + routes;

    std::ofstream(refusals) << "1\n";
    const CliRun once = RunCli(Environment(), send);
    EXPECT_EQ(once.status, 0) << once.output;
    EXPECT_NE(once.output.find("refused the OAuth 2.0 access token; trying once more with a new one"), std::string::npos)
        << once.output;
    EXPECT_FALSE(fs::exists(refusals));
    Remember(KeptRefreshToken());
    ExpectNoToken(once);

    std::ofstream(refusals) << "3\n";
    const CliRun twice = RunCli(Environment(), send);
    EXPECT_EQ(twice.status, 3) << twice.output;
    EXPECT_NE(twice.output.find("a freshly refreshed access token was refused too"), std::string::npos) << twice.output;
    EXPECT_EQ(ReadFile(refusals), "1\n") << "a token was tried more than twice";
    fs::remove(refusals);
    ExpectNoToken(twice);
    // The sign-in itself is whole: the next send goes.
    const CliRun after = RunCli(Environment(), send);
    EXPECT_EQ(after.status, 0) << after.output;
}

// The access tokens of one sign-in, from the library, on a clock of the test's own: a token is
// used until a minute before it expires (600 s at this server), on the wall clock, and a clock
// set back makes it refreshed too; one the mail server refused is replaced at once.
TEST_F(OAuth2SignIn, AccessTokensFollowTheWallClock) {
    ASSERT_EQ(RunCli(Environment(), Login("alice@example.test", "browser")).status, 0);
    oauth2::TokenStore store(home / "state" / "tessaline", false);
    const std::vector<oauth2::SignIn> kept = store.Find("alice@example.test");
    ASSERT_EQ(kept.size(), 1u);
    oauth2::AccessTokens tokens(kept.front(), store, oauth2::Connection{CaFile(), std::chrono::seconds(15)});
    auto now = oauth2::WallClock::now();
    tokens.clock = [&now] { return now; };
    auto seconds = [](oauth2::WallClock::time_point when) {
        return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    };

    const std::string first = tokens.Get();
    const std::string refreshToken = KeptRefreshToken();
    EXPECT_EQ(tokens.ExpiresAt(), seconds(now) + 600);
    now += std::chrono::seconds(539);
    EXPECT_EQ(tokens.Get(), first);
    EXPECT_EQ(KeptRefreshToken(), refreshToken) << "refreshed before its time";
    now += std::chrono::seconds(1);  // a minute before it expires
    const std::string second = tokens.Get();
    EXPECT_NE(second, first);
    EXPECT_NE(KeptRefreshToken(), refreshToken);

    now -= std::chrono::hours(1);  // set back past the moment the token came
    const std::string third = tokens.Get();
    EXPECT_NE(third, second);
    EXPECT_EQ(tokens.Get(), third);

    tokens.Refused();
    EXPECT_EQ(tokens.ExpiresAt(), std::nullopt);
    const std::string fourth = tokens.Get();
    EXPECT_NE(fourth, third);
    for (const std::string& token : {first, second, third, fourth}) EXPECT_FALSE(token.empty());
}

// A rotated refresh token that cannot be kept (here: no file may grow past 64 bytes) is an
// error, and the access token that came with it is not handed out; the store keeps the token
// before it, and the new one is kept by the next Get, which goes on from it: the sign-in lives.
TEST_F(OAuth2SignIn, ARotatedTokenThatCannotBeKeptIsReportedAndKeptLater) {
    ASSERT_EQ(RunCli(Environment(), Login("alice@example.test", "browser")).status, 0);
    const std::string before = KeptRefreshToken();
    Remember(before);
    oauth2::TokenStore store(home / "state" / "tessaline", false);
    oauth2::AccessTokens tokens(store.Find("alice@example.test").at(0), store,
                                oauth2::Connection{CaFile(), std::chrono::seconds(15)});

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string failure;
    try {
        tokens.Get();
    } catch (const oauth2::Failure& e) {
        failure = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_NE(failure.find("the new one could not be kept"), std::string::npos) << failure;
    EXPECT_EQ(failure.find(before), std::string::npos);
    EXPECT_EQ(KeptRefreshToken(), before) << "the kept sign-in was lost";

    EXPECT_FALSE(tokens.Get().empty());
    EXPECT_NE(KeptRefreshToken(), before);
    Remember(KeptRefreshToken());
    const CliRun got = RunCli(Environment(), "get --oauth2 --address alice@example.test --list " + routes);
    EXPECT_EQ(got.status, 0) << got.output;
}

// For an address of a known provider the issuer and scope come from the table; what cannot work
// there is said before anything is asked of the network (no server runs for this test), and
// the client secret shows nowhere.
TEST(OAuth2Cli, KnownProvidersFromTheAddress) {
    char pattern[] = "/tmp/tessaline-oauth2-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path state = fs::path(pattern) / "state";
    const std::string environment = "XDG_STATE_HOME='" + state.string() + "' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";
    struct Case {
        std::string address, flow, said;
    };
    const Case cases[] = {
        {"alice@GMAIL.com", "device", "Google signs in at https://accounts.google.com"},
        {"alice@gmail.com", "device", "sign in with the browser flow instead"},
        {"alice@icloud.com", "browser", "iCloud has no OAuth 2.0 sign-in for mail"},
        {"alice@example.org", "browser", "--issuer is required"}};
    for (const Case& c : cases) {
        const CliRun run = RunCli(environment, "oauth2 login --address " + c.address + " --client-id app --client-secret "
                                               "sEcReT-4711 --flow " + c.flow + " --timeout 5");
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("sEcReT-4711"), std::string::npos) << run.output;
    }
    EXPECT_FALSE(fs::exists(state / "tessaline")) << "something was kept";
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
}

// The files under `folder` whose bytes hold `text`.
std::vector<fs::path> FilesHolding(const fs::path& folder, const std::string& text) {
    std::vector<fs::path> holding;
    std::error_code ec;
    for (fs::recursive_directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec))
        if (entry->is_regular_file() && ReadFile(entry->path()).find(text) != std::string::npos) holding.push_back(entry->path());
    return holding;
}

// The sign-in tests again with a Secret Service on the bus: GNOME Keyring on a private session
// bus of each test's own, unlocked with a throwaway password; secret-tool looks into it.
class OAuth2Keyring : public OAuth2SignIn {
protected:
    void SetUp() override {
        OAuth2SignIn::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        keyring = home / "keyring";
        const std::string log = (home / "keyring.log").string();
        if (Keyring("start") != 0) {
            keyring.clear();
            const std::string why = "the private bus with GNOME Keyring did not start: " + ReadFile(log);
            if (std::getenv("CI")) FAIL() << why;
            GTEST_SKIP() << why;
        }
        bus = ReadFile(keyring / "address");
        while (!bus.empty() && bus.back() == '\n') bus.pop_back();
        // Full stacks, so that the suppression of libsecret's own leak finds its function.
        extraEnvironment = "LSAN_OPTIONS='fast_unwind_on_malloc=0:print_suppressions=0:suppressions=" + kSource +
                           "/tests/integration/lsan-libsecret.supp' ";
    }

    void TearDown() override {
        if (!keyring.empty()) Keyring("stop");
    }

    int Keyring(const std::string& action) const {
        return std::system((kSource + "/tests/integration/keyring.sh " + action + " '" + keyring.string() + "' >>'" +
                            (home / "keyring.log").string() + "' 2>&1")
                               .c_str());
    }

    std::string SecretTool(const std::string& words, const std::string& input = "") const {
        const fs::path in = home / "secret-tool.in";
        std::ofstream(in) << input;
        const std::string command = "env DBUS_SESSION_BUS_ADDRESS='" + bus + "' secret-tool " + words + " <'" +
                                    in.string() + "' 2>/dev/null";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
            pclose(pipe);
        }
        fs::remove(in);
        return out;
    }

    // The attributes that name alice's sign-in in the keyring.
    std::string AliceAttributes() const {
        return "xdg:schema org.tessaline.OAuth2RefreshToken issuer '" + issuer +
               "' client_id tessaline-test address alice@example.test";
    }
    // The refresh token that the keyring holds for alice; "" for none (or a locked keyring).
    std::string KeyringToken() const { return SecretTool("lookup " + AliceAttributes()); }
    // Puts `token` back into the keyring as alice's sign-in, as a copy kept elsewhere would be.
    void PutIntoKeyring(const std::string& token) const {
        SecretTool("store --label 'a copy' " + AliceAttributes() + " scope 'openid offline_access mail' ca_file '" +
                       CaFile() + "'",
                   token);
    }

    // Nothing under the state folder holds `token`: no fallback file, no copy.
    void ExpectNoFileHolds(const std::string& token) const {
        EXPECT_TRUE(TokenFiles().empty());
        EXPECT_TRUE(FilesHolding(home / "state", token).empty());
        // The keyring's own files hold it encrypted only.
        EXPECT_TRUE(FilesHolding(keyring / "data", token).empty());
    }

    CliRun Get() const { return RunCli(Environment(), "get --oauth2 --address alice@example.test --list " + routes); }

    fs::path keyring;
};

// Signed in by the browser, the refresh token goes to the keyring alone, with no warning; each
// retrieval refreshes from it and keeps the rotated token there; logout revokes it at the
// server (a copy put back is refused) and takes it out of the keyring.
TEST_F(OAuth2Keyring, KeepsTheSignInAndLogoutClearsIt) {
    const CliRun login = RunCli(Environment(), Login("alice@example.test", "browser"));
    ASSERT_EQ(login.status, 0) << login.output;
    EXPECT_NE(login.output.find("the refresh token is kept in the keyring"), std::string::npos) << login.output;
    EXPECT_EQ(login.output.find("warning"), std::string::npos) << login.output;
    std::string kept = KeyringToken();
    ASSERT_FALSE(kept.empty()) << "the keyring holds no sign-in";
    Remember(kept);
    ExpectNoToken(login);
    ExpectNoFileHolds(kept);

    for (int round = 0; round < 2; ++round) {
        const CliRun got = Get();
        EXPECT_EQ(got.status, 0) << got.output;
        EXPECT_EQ(got.output.find("warning"), std::string::npos) << got.output;
        const std::string rotated = KeyringToken();
        EXPECT_FALSE(rotated.empty());
        EXPECT_NE(rotated, kept) << "the rotated refresh token did not reach the keyring";
        kept = rotated;
        Remember(kept);
        ExpectNoToken(got);
        ExpectNoFileHolds(kept);
    }

    const CliRun logout = RunCli(Environment(), "oauth2 logout --address alice@example.test");
    EXPECT_EQ(logout.status, 0) << logout.output;
    EXPECT_NE(logout.output.find("signed out: alice@example.test"), std::string::npos) << logout.output;
    EXPECT_EQ(logout.output.find("did not revoke"), std::string::npos) << logout.output;
    EXPECT_EQ(KeyringToken(), "");
    EXPECT_EQ(SecretTool("search --all xdg:schema org.tessaline.OAuth2RefreshToken"), "");
    ExpectNoToken(logout);

    PutIntoKeyring(kept);
    const CliRun revoked = Get();
    EXPECT_EQ(revoked.status, 3) << revoked.output;
    EXPECT_NE(revoked.output.find("no longer takes the stored sign-in: invalid_grant"), std::string::npos) << revoked.output;
    ExpectNoToken(revoked);
}

// A second sign-in with other attributes (the CA file named another way) replaces the first in
// the keyring: the new item goes in first, then the old one goes, so that exactly one is left
// and it holds the new token.
TEST_F(OAuth2Keyring, ASecondSignInReplacesTheFirst) {
    ASSERT_EQ(RunCli(Environment(), Login("alice@example.test", "browser")).status, 0);
    const std::string first = KeyringToken();
    ASSERT_FALSE(first.empty());
    Remember(first);
    const std::string sameCa = (root / "provider" / "." / "pki" / "ca.pem").string();
    const CliRun again = RunCli(Environment(), "oauth2 login --address alice@example.test --issuer " + issuer +
                                                   " --client-id tessaline-test --scope mail --flow browser --cafile '" +
                                                   sameCa + "' --timeout 60");
    ASSERT_EQ(again.status, 0) << again.output;
    const std::string items = SecretTool("search --all xdg:schema org.tessaline.OAuth2RefreshToken");
    std::size_t count = 0;
    for (std::size_t at = 0; (at = items.find("\nlabel = ", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << "the keyring holds " << count << " sign-ins for alice";
    // The one left is the new sign-in's, with the new token.
    const std::string second = SecretTool("lookup " + AliceAttributes() + " ca_file '" + sameCa + "'");
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(SecretTool("lookup " + AliceAttributes() + " ca_file '" + CaFile() + "'"), "");
    Remember(second);
    ExpectNoToken(again);
    EXPECT_EQ(Get().status, 0);
}

// A locked keyring that holds the sign-in is named as such (it is no missing sign-in), and
// logout then forgets nothing. A sign-in while it is locked goes to the file with the warning,
// and is used from there; once the keyring is open again, logout revokes both the file's
// token and the older one in the keyring.
TEST_F(OAuth2Keyring, ALockedKeyringIsNamedOrFallsBackToTheFile) {
    ASSERT_EQ(RunCli(Environment(), Login("alice@example.test", "browser")).status, 0);
    const std::string inKeyring = KeyringToken();
    ASSERT_FALSE(inKeyring.empty());
    Remember(inKeyring);
    ASSERT_EQ(Keyring("lock"), 0) << ReadFile(home / "keyring.log");
    EXPECT_EQ(KeyringToken(), "");

    const std::string locked = "the keyring holds the OAuth 2.0 sign-in for alice@example.test but is locked: unlock it";
    const CliRun got = Get();
    EXPECT_EQ(got.status, 1) << got.output;
    EXPECT_NE(got.output.find(locked), std::string::npos) << got.output;
    const CliRun logout = RunCli(Environment(), "oauth2 logout --address alice@example.test");
    EXPECT_EQ(logout.status, 1) << logout.output;
    EXPECT_NE(logout.output.find(locked), std::string::npos) << logout.output;

    const CliRun login = RunCli(Environment(), Login("alice@example.test", "browser"));
    ASSERT_EQ(login.status, 0) << login.output;
    EXPECT_NE(login.output.find("warning: no Secret Service keyring took the refresh token ("), std::string::npos)
        << login.output;
    EXPECT_NE(login.output.find("locked"), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("kept unencrypted in"), std::string::npos) << login.output;
    ASSERT_EQ(TokenFiles().size(), 1u);
    const CliRun fromFile = Get();
    EXPECT_EQ(fromFile.status, 0) << fromFile.output;
    Remember(KeptRefreshToken());
    for (const CliRun* run : {&got, &logout, &login, &fromFile}) ExpectNoToken(*run);

    ASSERT_EQ(Keyring("unlock"), 0) << ReadFile(home / "keyring.log");
    EXPECT_EQ(KeyringToken(), inKeyring) << "the logout while locked changed the keyring";
    const fs::path file = TokenFiles().at(0), copy = home / "copy.json";
    fs::copy_file(file, copy);
    const CliRun signedOut = RunCli(Environment(), "oauth2 logout --address alice@example.test");
    EXPECT_EQ(signedOut.status, 0) << signedOut.output;
    EXPECT_EQ(signedOut.output.find("did not revoke"), std::string::npos) << signedOut.output;
    EXPECT_TRUE(TokenFiles().empty());
    EXPECT_EQ(KeyringToken(), "");
    ExpectNoToken(signedOut);

    fs::rename(copy, file);
    const CliRun revoked = Get();
    EXPECT_EQ(revoked.status, 3) << revoked.output;
    EXPECT_NE(revoked.output.find("no longer takes the stored sign-in: invalid_grant"), std::string::npos) << revoked.output;
}

}  // namespace
}  // namespace tessaline::testing
