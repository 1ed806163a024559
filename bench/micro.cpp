// Micro-benchmarks of the pieces of work that grow with the mail: splitting a text into its
// fields, gathering a large TOP reply from many deliveries, taking many replies from one
// delivery, and preparing text for DATA.

#include <benchmark/benchmark.h>

#include <tessaline/qorvane.hpp>

#include "control/control_seam.hpp"
#include "smtp/smtp_text.hpp"
#include "socket/framing.hpp"
#include "socket/scripted_network.hpp"
#include "store/message_table.hpp"

namespace {

// A message of about `size` bytes: a few header lines, then 76-character body lines.
std::string Message(std::size_t size) {
    std::string text = "+OK\r\nReceived: from somewhere\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                       "From: bob@example.org\r\nSubject: A benchmark\r\n\r\n";
    const std::string line(74, 'x');
    while (text.size() < size) text += (text.size() % 7 == 0 ? "." : "") + line + "\r\n";
    return text + ".\r\n";
}

void SplitMessage(benchmark::State& state) {
    const std::string text = Message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tessaline::store::SplitMessage(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SplitMessage)->RangeMultiplier(10)->Range(1000, 10'000'000);

void GatherTopReply(benchmark::State& state) {
    // 10 MB in long lines, so all of it fits in TOP's 500 lines, in 1,460-byte deliveries.
    std::string body;
    const std::string line(20'000, 'y');
    while (body.size() < 10'000'000) body += line + "\r\n";
    const std::string reply = "+OK\r\nSubject: big\r\n\r\n" + body + ".\r\n";
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < reply.size(); at += 1460) pieces.push_back(reply.substr(at, 1460));

    for (auto _ : state) {
        auto network = std::make_shared<tessaline::net::ScriptedNetwork>();
        tessaline::net::Script script;
        script.steps = {{"", {"+OK ready\r\n"}},
                        {"USER alice", {"+OK\r\n"}},
                        {"PASS secret", {"+OK\r\n"}},
                        {"STAT ", {"+OK 1 10000000\r\n"}},
                        {"TOP 1 500", pieces},
                        {"QUIT", {"+OK\r\n"}, tessaline::net::ScriptStep::Then::close}};
        network->AddServer(std::move(script));
        auto ctl = tessaline::internal::ControlSeam::Make({}, network);
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = "secret";
        ctl->GetMail();
        if (ctl->recNumMess != 1) state.SkipWithError("the message did not arrive");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(GatherTopReply)->Unit(benchmark::kMillisecond);

// Many short replies in one delivery (a pipelined server answering every DELE at once), taken
// one by one: the cost stays in proportion to the bytes, not to bytes times replies.
void TakeManyLines(benchmark::State& state) {
    std::string delivery;
    for (int i = 0; i < state.range(0); ++i) delivery += "+OK message " + std::to_string(i) + " deleted\r\n";
    for (auto _ : state) {
        tessaline::net::ReplyReader reader;
        reader.Append(std::string_view(delivery));
        std::size_t lines = 0;
        while (reader.TakeLine()) ++lines;
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * delivery.size()));
}
BENCHMARK(TakeManyLines)->RangeMultiplier(10)->Range(100, 100'000);

void PrepareData(benchmark::State& state) {
    std::string text;
    while (text.size() < 10'000'000) text += (text.size() % 5 == 0 ? ".a line with a dot" : "a plain line of text") +
                                             std::string(50, 'z') + (text.size() % 3 == 0 ? "\n" : "\r\n");
    for (auto _ : state) benchmark::DoNotOptimize(tessaline::smtp::PrepareData(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PrepareData)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
