#pragma once
// Scripts of POP3 servers for the scripted network.

#include <optional>
#include <string>
#include <vector>

#include "socket/scripted_network.hpp"

namespace tessaline::testing {

// A simple message as the server holds it, lines ending in CR LF.
inline std::string MailText(int n, const std::string& body = "") {
    std::string k = std::to_string(n);
    return "Date: Day " + k + "\r\nFrom: sender" + k + "@example.org\r\nSubject: Subject " + k + "\r\n\r\n" +
           (body.empty() ? "Body " + k + "\r\n" : body);
}

// The TOP reply for a message text (already dot-stuffed).
inline std::string TopReply(const std::string& text) { return "+OK message follows\r\n" + text + ".\r\n"; }

inline std::string Lines(int n) {
    std::string body;
    for (int i = 1; i <= n; ++i) body += "line " + std::to_string(i) + "\r\n";
    return body;
}

inline std::string UidlReply(const std::vector<std::string>& uids) {
    std::string reply = "+OK unique-id listing follows\r\n";
    for (std::size_t i = 0; i < uids.size(); ++i) reply += std::to_string(i + 1) + " " + uids[i] + "\r\n";
    return reply + ".\r\n";
}

// A server whose mailbox holds `messages`. It answers UIDL with `uidl` (none: UIDL is not
// expected), `fetch` ("RETR n" or "TOP n 500") for the server numbers in `fetched`, and, when
// `deleted` is given, DELE for each of them: these conversations send no "DELE 0".
struct ListedServer {
    std::vector<std::string> messages;
    std::optional<std::string> uidl;
    std::vector<int> fetched;
    std::string fetch = "RETR";
    std::optional<std::vector<int>> deleted;

    net::Script Build() const {
        using Then = net::ScriptStep::Then;
        net::Script script;
        auto& steps = script.steps;
        steps.push_back({"", {"+OK POP3 server ready\r\n"}});
        steps.push_back({"USER alice", {"+OK\r\n"}});
        steps.push_back({"PASS secret", {"+OK Logged in.\r\n"}});
        steps.push_back({"STAT ", {"+OK " + std::to_string(messages.size()) + " 4096\r\n"}});
        if (uidl) steps.push_back({"UIDL", {*uidl}});
        for (int n : fetched)
            steps.push_back({Command(n), {TopReply(messages.at(static_cast<std::size_t>(n) - 1))}});
        if (deleted) {
            for (int n : *deleted) steps.push_back({"DELE " + std::to_string(n), {"+OK Marked to be deleted.\r\n"}});
        }
        steps.push_back({"QUIT", {"+OK Logging out.\r\n"}, Then::close});
        return script;
    }
    std::string Command(int n) const {
        return fetch == "RETR" ? "RETR " + std::to_string(n) : "TOP " + std::to_string(n) + " 500";
    }
};

struct Pop3Mailbox {
    std::vector<std::string> messages;
    bool expectDeletion = false;
    std::string user = "alice";
    std::string password = "secret";
    // The whole reply to CAPA, for a control that asks for it; nothing: it is not asked.
    std::optional<std::string> capabilities;
};

// A CAPA reply that lists PIPELINING, as Dovecot's does.
inline const std::string kCapaPipelining = "+OK\r\nCAPA\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\nUSER\r\n.\r\n";

// A server that serves the mailbox and, when expectDeletion is set, answers the DELE commands.
inline net::Script Pop3Server(const Pop3Mailbox& box) {
    using Then = net::ScriptStep::Then;
    net::Script script;
    auto& steps = script.steps;
    steps.push_back({"", {"+OK POP3 server ready\r\n"}});
    if (box.capabilities) steps.push_back({"CAPA", {*box.capabilities}});
    steps.push_back({"USER " + box.user, {"+OK\r\n"}});
    steps.push_back({"PASS " + box.password, {"+OK Logged in.\r\n"}});
    steps.push_back({"STAT ", {"+OK " + std::to_string(box.messages.size()) + " 4096\r\n"}});
    for (std::size_t i = 0; i < box.messages.size(); ++i)
        steps.push_back({"TOP " + std::to_string(i + 1) + " 500", {TopReply(box.messages[i])}});
    if (box.expectDeletion && !box.messages.empty()) {
        steps.push_back({"DELE 0", {"-ERR There's no message 0.\r\n"}});
        for (std::size_t i = 0; i < box.messages.size(); ++i)
            steps.push_back({"DELE " + std::to_string(i + 1), {"+OK Marked to be deleted.\r\n"}});
    }
    steps.push_back({"QUIT", {"+OK Logging out.\r\n"}, Then::close});
    return script;
}

// What the control sends to that server.
inline std::string Pop3Transcript(const Pop3Mailbox& box) {
    std::string sent = std::string(box.capabilities ? "CAPA\r\n" : "") + "USER " + box.user + "\r\nPASS " + box.password + "\r\nSTAT \r\n";
    for (std::size_t i = 0; i < box.messages.size(); ++i) sent += "TOP " + std::to_string(i + 1) + " 500\r\n";
    if (box.expectDeletion && !box.messages.empty()) {
        sent += "DELE 0\r\n";
        for (std::size_t i = 0; i < box.messages.size(); ++i) sent += "DELE " + std::to_string(i + 1) + "\r\n";
    }
    return sent + "QUIT\r\n";
}

// The replies of steps first..last joined into one delivery, sent when the last command arrives:
// how a pipelining server may answer a batch.
inline net::Script JoinedReplies(net::Script script, std::size_t first, std::size_t last) {
    std::string all;
    for (std::size_t i = first; i <= last; ++i) {
        for (const std::string& piece : script.steps[i].reply) all += piece;
        script.steps[i].reply.clear();
    }
    script.steps[last].reply = {all};
    return script;
}

}  // namespace tessaline::testing
