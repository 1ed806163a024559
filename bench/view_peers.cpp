// The decoded view beside GMime's bare parse, over the same bytes in the same process: every
// message file of DIR (name order, with the CR LF lines a server sends) read into memory before
// any clock starts, then, alternately, one untimed warm-up pass of each and RUNS timed passes:
//   - view: MessageView::Parse of every message, as hosts call it (every attachment's bytes, the
//     message kept in raw);
//   - light view: the same with the CLI's ViewOptions (no attachment bytes, no copy of the message);
//   - gmime: g_mime_parser_construct_message of every message and nothing else (the message's
//     memory stream is made before the clock starts, since it copies the bytes).
// Prints one line per pass: "view_ms=... light_ms=... gmime_ms=...", then the checks.
//   view_peers DIR [RUNS]
#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tessaline/message_view.hpp>

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> ReadMessages(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> messages;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string lf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string crlf;
        crlf.reserve(lf.size() + lf.size() / 32);
        for (char c : lf) {
            if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
            crlf += c;
        }
        messages.push_back(std::move(crlf));
    }
    return messages;
}

// Parses every message by `options`; returns the problems found, so that the work is used.
std::size_t ViewAll(const std::vector<std::string>& messages, const tessaline::ViewOptions& options) {
    std::size_t problems = 0;
    for (const auto& message : messages) problems += tessaline::MessageView::Parse(message, options).problems.size();
    return problems;
}

// GMime's parse of every message from streams made beforehand; returns how many it built.
std::size_t GMimeAll(const std::vector<std::string>& messages, double& milliseconds) {
    std::vector<GMimeStream*> streams;
    streams.reserve(messages.size());
    for (const auto& message : messages)
        streams.push_back(
            g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(message.data()), message.size()));
    std::size_t built = 0;
    const Clock::time_point start = Clock::now();
    for (GMimeStream* stream : streams) {
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        if (message) {
            ++built;
            g_object_unref(message);
        }
        g_object_unref(parser);
    }
    milliseconds = MillisecondsSince(start);
    for (GMimeStream* stream : streams) g_object_unref(stream);
    return built;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return std::fprintf(stderr, "usage: view_peers DIR [RUNS]\n"), 2;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::vector<std::string> messages = ReadMessages(argv[1]);
    std::size_t bytes = 0;
    for (const auto& message : messages) bytes += message.size();
    g_mime_init();

    const tessaline::ViewOptions full;
    tessaline::ViewOptions light;
    light.attachmentBytes = false;
    light.keepRaw = false;
    std::size_t problems = 0, built = 0;
    double gmimeMs = 0;
    ViewAll(messages, full);
    ViewAll(messages, light);
    GMimeAll(messages, gmimeMs);
    for (int run = 0; run < runs; ++run) {
        Clock::time_point start = Clock::now();
        problems = ViewAll(messages, full);
        const double viewMs = MillisecondsSince(start);
        start = Clock::now();
        ViewAll(messages, light);
        const double lightMs = MillisecondsSince(start);
        built = GMimeAll(messages, gmimeMs);
        std::printf("view_ms=%.2f light_ms=%.2f gmime_ms=%.2f\n", viewMs, lightMs, gmimeMs);
    }
    std::printf("messages=%zu bytes=%zu problems=%zu gmime_built=%zu\n", messages.size(), bytes, problems, built);
    g_mime_shutdown();
    return built == messages.size() ? 0 : 1;
}
