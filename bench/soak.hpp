#pragma once
// The soak: SendMail and GetMail in turn, many times, on one control against real servers
// (aiosmtpd stores what is sent, Dovecot serves it back and deletes it), with the process's open
// descriptors and resident memory sampled as it goes. Used by bench/soak.cpp (10,000 cycles)
// and by the integration tests (a few hundred).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tessaline/events.hpp>
#include <tessaline/qorvane.hpp>

namespace tessaline::soak {

struct Sample {
    int cycle = 0;        // cycles done when it was taken
    long descriptors = 0; // entries of /proc/self/fd
    long rssKb = 0;       // VmRSS of /proc/self/status
};

struct Result {
    std::vector<Sample> samples;
    std::string failure;  // empty when every cycle sent one message and got it back
};

inline long OpenDescriptors() {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator("/proc/self/fd", ec);
    return ec ? -1 : static_cast<long>(std::distance(entries, std::filesystem::directory_iterator()));
}

inline long ResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

inline Sample Take(int cycle) { return {cycle, OpenDescriptors(), ResidentKb()}; }

// A control for the soak: its SMTP and POP3 connections go to the two local servers.
inline Options SoakOptions(std::uint16_t smtpPort, std::uint16_t pop3Port) {
    Options options;
    options.routes = {{"mail.example.test", 25, "127.0.0.1", smtpPort}, {"mail.example.test", 110, "127.0.0.1", pop3Port}};
    options.timeout = std::chrono::seconds(10);
    return options;
}

// `cycles` rounds of one SendMail (to alice herself) and one GetMail that downloads and deletes
// it; a sample after `cycles % every == 0` rounds, and one before the first.
inline Result Run(Qorvane& ctl, int cycles, int every) {
    Result result;
    ctl.LocalEmailAddress = "alice@example.test";
    ctl.RemoteEmailAddress = "alice@example.test";
    ctl.LocalPassword = "secret";
    ctl.FlgDelete = true;
    result.samples.push_back(Take(0));
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        ctl.sendSubject = "soak " + std::to_string(cycle);
        ctl.sendMessage = "cycle " + std::to_string(cycle) + " of " + std::to_string(cycles);
        ctl.SendMail();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress && std::chrono::steady_clock::now() < giveUp)
            ProcessPendingEvents(std::chrono::milliseconds(50));
        if (!ctl.LastSendOutcome().Sent()) {
            result.failure = "cycle " + std::to_string(cycle) + ": send: " + ctl.LastSendOutcome().message;
            return result;
        }
        try {
            ctl.GetMail();
        } catch (const Error& e) {
            result.failure = "cycle " + std::to_string(cycle) + ": get: " + e.what();
            return result;
        }
        if (ctl.recNumMess != 1 || ctl.recSubject != ctl.sendSubject ||
            ctl.LastRetrievalOutcome().deleted != std::vector<int>{1}) {
            result.failure = "cycle " + std::to_string(cycle) + ": got " + std::to_string(ctl.recNumMess) +
                             " messages, subject \"" + ctl.recSubject + "\"";
            return result;
        }
        if (cycle % every == 0) result.samples.push_back(Take(cycle));
    }
    return result;
}

}  // namespace tessaline::soak
