// The parts of the hosts' OAuth 2.0 client that need no authorization server: PKCE, reading what
// servers and browsers send, the loopback listener, the poll and refresh decisions and the
// token file. The flows themselves run against a real server in tests/integration.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "oauth2/device_grant.hpp"
#include "oauth2/failure.hpp"
#include "oauth2/loopback.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/server.hpp"
#include "oauth2/session.hpp"
#include "oauth2/token_store.hpp"
#include "oauth2/url.hpp"

namespace tessaline::oauth2 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OAuth2Pkce, ChallengeAndRandomValues) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"}};
    for (const auto& [bytes, encoded] : cases) EXPECT_EQ(Base64Url(bytes), encoded);

    const std::string first = RandomText(32), second = RandomText(32);
    EXPECT_EQ(first.size(), 43u);  // the shortest verifier allowed
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

TEST(OAuth2Url, FormsAndAddresses) {
    const std::string form = FormEncode({{"redirect_uri", "http://127.0.0.1:5/callback"}, {"scope", "openid mail"}});
    EXPECT_EQ(form, "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=openid%20mail");
    const auto fields = ParseForm("a=1&b=x+y%2Bz&a=2&&c&d=%zz");
    EXPECT_EQ(fields.at("a"), "1");
    EXPECT_EQ(fields.at("b"), "x y+z");
    EXPECT_EQ(fields.at("c"), "");
    EXPECT_EQ(fields.at("d"), "%zz");

    const std::pair<const char*, bool> urls[] = {
        {"https://id.example.com", true},        {"HTTPS://id.example.com/tenant", true},
        {"http://id.example.com", false},        {"https://", false},
        {"https:///path", false},                {"https://id.example.com/a b", false},
        {"https://@id.example.com", false},      {"file:///etc/passwd", false}};
    for (const auto& [url, https] : urls) EXPECT_EQ(IsHttpsUrl(url), https) << url;
}

TEST(OAuth2Callback, RequestParsing) {
    const CallbackRequest good =
        ParseCallbackRequest("GET /callback?code=abc%2F1&state=s%2Bt&iss=https%3A%2F%2Fid HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(good.complete);
    EXPECT_TRUE(good.callback);
    EXPECT_EQ(good.code, "abc/1");
    EXPECT_EQ(good.state, "s+t");
    EXPECT_EQ(good.issuer, "https://id");

    const CallbackRequest denied = ParseCallbackRequest(
        "GET /callback?error=access_denied&error_description=no+thanks&state=s HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(denied.callback);
    EXPECT_EQ(denied.error, "access_denied");
    EXPECT_EQ(denied.errorDescription, "no thanks");
    EXPECT_TRUE(denied.code.empty());

    const char* notCallbacks[] = {
        "GET /favicon.ico HTTP/1.1\r\n\r\n",        "POST /callback?code=a&state=s HTTP/1.1\r\n\r\n",
        "GET /callbackx?code=a HTTP/1.1\r\n\r\n",   "GET /callback?code=a\r\n\r\n",
        "GET http://evil/callback?code=a HTTP/1.1\r\n\r\n",
        "GET /callback?code=a\nb&state=s HTTP/1.1\r\n\r\n"};  // a bare LF is in no browser's request line
    for (const char* head : notCallbacks) EXPECT_FALSE(ParseCallbackRequest(head).callback) << head;
    EXPECT_FALSE(ParseCallbackRequest("GET /callback?code=a&state=s HTTP/1.1\r\nHost: x\r\n").complete);
}

// A connection to the listener's port; -1 where it was refused.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

// Sends a request to the listener and returns the whole answer.
std::string Ask(int port, const std::string& request) {
    const int fd = Connect(port);
    std::string answer;
    if (fd >= 0) {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        close(fd);
    } else {
        answer = "refused";
    }
    return answer;
}

const LoopbackListener::Answer kSignedIn = [](const CallbackRequest& request) {
    return std::pair<int, std::string>(200, "Signed in <" + request.code + ">");
};

// Other requests are turned away and the wait goes on; the callback gets the page it is given
// (HTML-escaped), and afterwards nothing listens on the port any more.
TEST(OAuth2Loopback, AnswersTheCallbackOnceThenCloses) {
    LoopbackListener listener;
    const int port = listener.Port();
    EXPECT_EQ(listener.RedirectUri(), "http://127.0.0.1:" + std::to_string(port) + "/callback");
    std::string favicon, callback, after;
    std::thread browser([&] {
        favicon = Ask(port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
        callback = Ask(port, "GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    });
    const CallbackRequest got = listener.Wait(std::chrono::steady_clock::now() + 10s, "s", kSignedIn);
    browser.join();
    // Once the wait has returned, nothing listens any more (asked before, the request could
    // still meet the listener in the moment between its answer and its end).
    after = Ask(port, "GET /callback?code=again&state=s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.code, "c");
    EXPECT_TRUE(favicon.starts_with("HTTP/1.1 404 ")) << favicon;
    EXPECT_TRUE(callback.starts_with("HTTP/1.1 200 OK\r\n")) << callback;
    EXPECT_NE(callback.find("Signed in &lt;c&gt;"), std::string::npos) << callback;
    EXPECT_EQ(after, "refused");
}

TEST(OAuth2Loopback, GivesUpAtItsDeadline) {
    LoopbackListener listener;
    const auto start = std::chrono::steady_clock::now();
    try {
        listener.Wait(start + 200ms, "s", kSignedIn);
        ADD_FAILURE() << "a callback came from nowhere";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), Failure::Kind::network);
        EXPECT_NE(std::string(e.what()).find("did not come back"), std::string::npos) << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// Any local process or web page can reach the port. A callback with another state, or none, is
// turned away with an error page and the sign-in goes on; connections that send nothing (or
// half a request) hold up nothing, as the listener reads several at once; more of them than it
// keeps open close the oldest. The real redirect after all that signs in, and a deadline that
// then passes says what was turned away.
TEST(OAuth2Loopback, WaitsThroughOtherStatesAndIdleConnections) {
    LoopbackListener listener;
    const int port = listener.Port();
    std::vector<int> idle;
    for (std::size_t i = 0; i < LoopbackListener::kConnections + 2; ++i) idle.push_back(Connect(port));
    const int halfRequest = Connect(port);
    const std::string requestLine = "GET /callback?code=c&state=s HTTP/1.1\r\n";
    send(halfRequest, requestLine.data(), requestLine.size(), MSG_NOSIGNAL);
    std::string wrong, missing, callback;
    std::thread browser([&] {
        wrong = Ask(port, "GET /callback?code=evil&state=WRONG HTTP/1.1\r\n\r\n");
        missing = Ask(port, "GET /callback?code=evil HTTP/1.1\r\n\r\n");
        callback = Ask(port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
    });
    const auto start = std::chrono::steady_clock::now();
    const CallbackRequest got = listener.Wait(start + 20s, "s", kSignedIn);
    const auto waited = std::chrono::steady_clock::now() - start;
    browser.join();
    EXPECT_EQ(got.code, "c");
    EXPECT_LT(waited, LoopbackListener::kHeadTime) << "an idle connection held up the sign-in";
    for (const std::string& turnedAway : {wrong, missing}) {
        EXPECT_TRUE(turnedAway.starts_with("HTTP/1.1 400 ")) << turnedAway;
        EXPECT_NE(turnedAway.find("The sign-in goes on."), std::string::npos) << turnedAway;
    }
    EXPECT_NE(callback.find("Signed in &lt;c&gt;"), std::string::npos) << callback;
    for (int fd : idle) close(fd);
    close(halfRequest);

    LoopbackListener late;
    std::string lateAnswer;
    std::thread other([&] { lateAnswer = Ask(late.Port(), "GET /callback?code=evil&state=WRONG HTTP/1.1\r\n\r\n"); });
    try {
        late.Wait(std::chrono::steady_clock::now() + 500ms, "s", kSignedIn);
        ADD_FAILURE() << "a callback with another state signed in";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), Failure::Kind::network);
        EXPECT_NE(std::string(e.what()).find("in time (1 request with another state was turned away)"), std::string::npos)
            << e.what();
    }
    other.join();
    EXPECT_TRUE(lateAnswer.starts_with("HTTP/1.1 400 ")) << lateAnswer;
}

TEST(OAuth2DeviceGrant, PollDecisions) {
    struct Case {
        const char* error;
        bool again;
        int interval;
        bool refused;
    } cases[] = {{"authorization_pending", true, 7, false},
                 {"slow_down", true, 12, false},
                 {"access_denied", false, 7, true},
                 {"expired_token", false, 7, true},
                 {"invalid_client", false, 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TokenAnswer answer;
        answer.error = c.error;
        const PollStep step = NextPoll(answer, 7s);
        EXPECT_EQ(step.again, c.again);
        EXPECT_EQ(step.interval, std::chrono::seconds(c.interval));
        EXPECT_EQ(step.refused, c.refused);
        EXPECT_EQ(step.failure.empty(), c.again);
    }
}

TEST(OAuth2Refresh, RefreshesNoLaterThanAMinuteBeforeExpiry) {
    const auto now = WallClock::now();
    EXPECT_TRUE(NeedsRefresh(std::nullopt, now));
    EXPECT_TRUE(NeedsRefresh(now - 1s, now));
    EXPECT_TRUE(NeedsRefresh(now + 30s, now));
    EXPECT_TRUE(NeedsRefresh(now + 60s, now));
    EXPECT_FALSE(NeedsRefresh(now + 61s, now));
    EXPECT_FALSE(NeedsRefresh(now + 1h, now));
}

TEST(OAuth2Server, MetadataIsCheckedBeforeUse) {
    const ServerMetadata server = ParseMetadata(
        R"({"issuer":"https://id.example/t","authorization_endpoint":"https://id.example/auth",
            "token_endpoint":"https://id.example/token","device_authorization_endpoint":"https://id.example/device",
            "revocation_endpoint":"https://id.example/revoke"})",
        "https://id.example/t/");
    EXPECT_EQ(server.tokenEndpoint, "https://id.example/token");
    EXPECT_EQ(server.deviceAuthorizationEndpoint, "https://id.example/device");
    EXPECT_EQ(server.revocationEndpoint, "https://id.example/revoke");

    const std::pair<const char*, const char*> refused[] = {
        {R"({"issuer":"https://other.example","token_endpoint":"https://id.example/token"})", "another issuer"},
        {R"({"issuer":"https://id.example/t","token_endpoint":"http://id.example/token"})", "no HTTPS address"},
        {R"({"issuer":"https://id.example/t","token_endpoint":"https://id.example/token","authorization_endpoint":"http://x"})",
         "no HTTPS address"},
        {R"({"issuer":"https://id.example/t"})", "no token_endpoint"},
        {"[1]", "no JSON object"}};
    for (const auto& [json, why] : refused) {
        try {
            ParseMetadata(json, "https://id.example/t");
            ADD_FAILURE() << json;
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
}

TEST(OAuth2Server, TokenAnswers) {
    HttpsAnswer ok{true, 200, R"({"access_token":"at","refresh_token":"rt","expires_in":600,"scope":"mail"})", ""};
    const TokenAnswer tokens = ReadTokenAnswer(ok, "https://id/token");
    ASSERT_TRUE(tokens.ok);
    EXPECT_EQ(tokens.tokens.accessToken, "at");
    EXPECT_EQ(tokens.tokens.refreshToken, "rt");
    EXPECT_EQ(tokens.tokens.expiresIn, 600s);

    HttpsAnswer error{true, 400, "{\"error\":\"invalid_grant\",\"error_description\":\"gone\\nnow\"}", ""};
    const TokenAnswer refused = ReadTokenAnswer(error, "https://id/token");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "invalid_grant");
    EXPECT_EQ(refused.description, "gone now");  // no line break from the server reaches a message

    // A refresh token the server quotes back never reaches a message; a lifetime too long for
    // any clock is held at ten years.
    HttpsAnswer quoting{true, 400, R"({"error":"invalid_grant","error_description":"token rt-secret-1 was revoked"})", ""};
    EXPECT_EQ(ReadTokenAnswer(quoting, "https://id/token", {"rt-secret-1"}).description, "token ******** was revoked");
    // Masked also where the server put a tab for the secret's blank, and where the mask holds
    // the secret again (which once never ended).
    HttpsAnswer tabbed{true, 400, "{\"error\":\"invalid_grant\",\"error_description\":\"was two\\twords\"}", ""};
    EXPECT_EQ(ReadTokenAnswer(tabbed, "https://id/token", {"two words"}).description, "was ********");
    HttpsAnswer stars{true, 400, R"({"error":"invalid_grant","error_description":"****"})", ""};
    EXPECT_EQ(ReadTokenAnswer(stars, "https://id/token", {"****"}).description, "********");
    HttpsAnswer forever{true, 200, R"({"access_token":"at","token_type":"bearer","expires_in":9000000000000000000})", ""};
    EXPECT_EQ(ReadTokenAnswer(forever, "https://id/token").tokens.expiresIn, std::chrono::seconds(10LL * 365 * 24 * 3600));

    // Neither tokens nor an error; a type other than Bearer; an access token that would end or
    // extend the SASL line it goes into.
    const HttpsAnswer nonsense[] = {{true, 200, R"({"token_type":"Bearer"})", ""},
                                    {true, 502, "<html>Bad gateway</html>", ""},
                                    {false, 0, "", "Connection refused"},
                                    {true, 200, R"({"access_token":"at","token_type":"mac"})", ""},
                                    {true, 200, R"({"access_token":"at
DELE 1","token_type":"Bearer"})", ""},
                                    {true, 200, R"({"access_token":"at host=evil","token_type":"Bearer"})", ""},
                                    {true, 200, R"({"access_token":"athost=evil.test","token_type":"Bearer"})", ""}};
    for (const HttpsAnswer& answer : nonsense) {
        try {
            ReadTokenAnswer(answer, "https://id/token");
            ADD_FAILURE() << answer.body;
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind(), answer.answered ? Failure::Kind::failed : Failure::Kind::network) << e.what();
        }
    }
}

class OAuth2Store : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tessaline-oauth2-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    static unsigned ModeOf(const fs::path& path) {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
    fs::path root;
};

// A lax umask widens neither the file nor its folder, and a rewrite replaces the file whole,
// leaving no temporary file beside it.
TEST_F(OAuth2Store, PrivateFileIsWrittenInOneStep) {
    const mode_t saved = umask(0);
    const fs::path file = root / "state" / "tessaline" / "token.json";
    EXPECT_EQ(WritePrivateFile(file, "first"), "");
    EXPECT_EQ(WritePrivateFile(file, "second"), "");
    umask(saved);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "second");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    std::ofstream(root / "blocker") << "a file where a folder should be";
    EXPECT_NE(WritePrivateFile(root / "blocker" / "tessaline" / "token.json", "z"), "");
}

TEST_F(OAuth2Store, KeepsOneTokenPerAccount) {
    TokenStore store(root / "tessaline", false);
    const SignIn work{{"https://id.example", "app", "alice@example.test"}, "openid offline_access mail", "/ca.pem"};
    const SignIn other{{"https://id.example", "other-app", "alice@example.test"}, "openid", ""};
    const SignIn bob{{"https://id.example", "app", "bob@example.test"}, "openid", ""};
    EXPECT_EQ(store.Save(work, "rt-1"), Kept::file);
    EXPECT_EQ(store.Save(work, "rt-2"), Kept::file);  // rotation: the new one replaces the old
    store.Save(other, "rt-other");
    store.Save(bob, "rt-bob");
    EXPECT_EQ(store.RefreshToken(work.account), "rt-2");
    EXPECT_EQ(ModeOf(store.FileFor(work.account)), 0600u);

    const std::vector<SignIn> alice = store.Find("alice@example.test");
    ASSERT_EQ(alice.size(), 2u);
    std::set<std::string> clients;
    for (const SignIn& signIn : alice) clients.insert(signIn.account.clientId);
    EXPECT_EQ(clients, (std::set<std::string>{"app", "other-app"}));
    for (const SignIn& signIn : alice) {
        if (signIn.account.clientId == "app") {
            EXPECT_EQ(signIn.caFile, "/ca.pem");
        }
    }

    EXPECT_TRUE(store.Remove(work.account));
    EXPECT_FALSE(store.Remove(work.account));
    EXPECT_EQ(store.RefreshToken(work.account), std::nullopt);
    EXPECT_EQ(store.RefreshToken(other.account), "rt-other");
}

}  // namespace
}  // namespace tessaline::oauth2
