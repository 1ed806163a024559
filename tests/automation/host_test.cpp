// The C host of examples/ against real servers: it registers the module, finds it by ProgID,
// sends a message, lists the mailbox and unloads, all through the C interface.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

class AutomationHost : public WithMailServers {
protected:
    void SetUp() override {
        WithMailServers::SetUp();
        char pattern[] = "/tmp/tessaline-xdg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        data_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(data_, ignored);
    }

    // Runs the host with the password in its environment, never on its command line.
    std::string Run(const std::string& words, int& status, const char* password = MailServers::kPassword) {
        const std::string route = " --timeout 10 --route mail.example.test:25=127.0.0.1:" +
                                  std::to_string(servers.SmtpPort()) + " --route mail.example.test:110=127.0.0.1:" +
                                  std::to_string(servers.Pop3Port());
        const std::string command = "env XDG_DATA_HOME='" + data_.string() + "' " TESSALINE_AUTOMATION_HOST " " +
                                    TESSALINE_AUTOMATION_MODULE " " + words + route + " 2>&1 </dev/null";
        setenv("TESSALINE_PASSWORD", password, 1);
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return "popen failed";
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        const int raw = pclose(pipe);
        unsetenv("TESSALINE_PASSWORD");
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return output;
    }

    std::filesystem::path data_;
};

TEST_F(AutomationHost, SendsAndListsByDispatchId) {
    servers.Deliver("1.old", "From: bob@example.test\r\nSubject: Waiting\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nold\r\n");
    int status = -1;
    const std::string output = Run("--from alice@example.test --to alice@example.test --subject 'From C'", status);
    ASSERT_EQ(status, 0) << output;
    // The send reached the server, and the retrieval found both messages, oldest first.
    const std::vector<std::string> stored = servers.StoredMessages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[1].find("Subject: From C"), std::string::npos) << stored[1];
    EXPECT_NE(output.find("1\tMon, 1 Jan 2024 10:00:00 +0000\tbob@example.test\tWaiting\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\tFrom C\n"), std::string::npos) << output;
    EXPECT_EQ(output.find(MailServers::kPassword), std::string::npos);
}

TEST_F(AutomationHost, ReportsARefusedPasswordWithTheControlsMessage) {
    int status = -1;
    // A password no server's words hold: the control's own words around the server's ("the user
    // name or password is wrong") are never masked, and need not be.
    const std::string output = Run("--from nobody@example.test --to alice@example.test", status, "not-it-7");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("GetMail failed: 0x80020009 (scode 0x800A0069)"), std::string::npos) << output;
    EXPECT_EQ(output.find("not-it-7"), std::string::npos) << output;
}

}  // namespace
}  // namespace tessaline::testing
