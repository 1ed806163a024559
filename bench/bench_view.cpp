// The decoded view beside the retrieval it follows, in one process, measured alternately so that
// a busy stretch of the machine falls on both:
//   - the retrieval: GetMail of the mailbox from 127.0.0.1:PORT as bench_get does it (TOP n 500,
//     one command at a time), on a new control each run;
//   - the whole retrieval: the same with RETR (whole messages, as our hosts fetch them), which
//     brings the very bytes that parsing reads;
//   - parsing: MessageView::Parse of every message file in MAILDIR/cur, whole and with the CR LF
//     lines the server sends, read into memory before the clock starts;
//   - viewing: ViewMessage of every row that retrieval put in the table (the TOP replies).
// Prints the median of each over RUNS runs (9 by default). PORT 0 parses only, for a profiler.
//   bench_view PORT MAILDIR [RUNS]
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
#include <tessaline/qorvane.hpp>

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The message files of the Maildir in name order, each with CR LF lines as POP3 carries them.
std::vector<std::string> ReadMessages(const std::filesystem::path& maildir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(maildir / "cur"))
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

tessaline::Options RetrievalOptions(std::uint16_t port, tessaline::MessageRetrieval how) {
    tessaline::Options options;
    options.retrieval = how;
    options.routes = {{"mail.bench.test", 110, "127.0.0.1", port}};
    options.timeout = std::chrono::seconds(120);
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: bench_view PORT MAILDIR [RUNS]\n"), 2;
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
    const std::vector<std::string> messages = ReadMessages(argv[2]);
    std::size_t bytes = 0;
    for (const auto& message : messages) bytes += message.size();

    std::vector<double> retrieval, wholeRetrieval, parsing, viewing;
    std::size_t problems = 0, attachments = 0, viewedBytes = 0;
    tessaline::Integer rows = 0;
    for (int run = 0; run < runs; ++run) {
        if (port == 0) {
            for (const auto& message : messages) problems += tessaline::MessageView::Parse(message).problems.size();
            continue;
        }
        Clock::time_point start = Clock::now();
        {
            tessaline::Qorvane whole(RetrievalOptions(port, tessaline::MessageRetrieval::retr));
            whole.LocalEmailAddress = "alice@bench.test";
            whole.LocalPassword = "secret";
            start = Clock::now();
            try {
                whole.GetMail();
            } catch (const tessaline::Error& e) {
                std::fprintf(stderr, "bench_view: %s\n", e.what());
                return 1;
            }
            wholeRetrieval.push_back(MillisecondsSince(start));
        }

        tessaline::Qorvane ctl(RetrievalOptions(port, tessaline::MessageRetrieval::top));
        ctl.LocalEmailAddress = "alice@bench.test";
        ctl.LocalPassword = "secret";
        start = Clock::now();
        try {
            ctl.GetMail();
        } catch (const tessaline::Error& e) {
            std::fprintf(stderr, "bench_view: %s\n", e.what());
            return 1;
        }
        retrieval.push_back(MillisecondsSince(start));
        rows = ctl.recNumMess;

        start = Clock::now();
        problems = attachments = 0;
        for (const auto& message : messages) {
            const tessaline::MessageView view = tessaline::MessageView::Parse(message);
            problems += view.problems.size();
            attachments += view.attachments.size();
        }
        parsing.push_back(MillisecondsSince(start));

        start = Clock::now();
        viewedBytes = 0;
        for (int n = 1; n <= rows; ++n) viewedBytes += ctl.ViewMessage(static_cast<tessaline::Integer>(n)).raw.size();
        viewing.push_back(MillisecondsSince(start));
    }
    if (port == 0) return std::printf("messages=%zu bytes=%zu problems=%zu\n", messages.size(), bytes, problems), 0;
    if (static_cast<std::size_t>(rows) != messages.size()) {
        std::fprintf(stderr, "bench_view: GetMail found %d messages, the Maildir holds %zu\n", rows, messages.size());
        return 1;
    }
    std::printf("messages=%zu bytes=%zu viewed_bytes=%zu runs=%d retrieval_ms=%.1f retr_ms=%.1f parse_ms=%.1f "
                "view_ms=%.1f problems=%zu attachments=%zu\n",
                messages.size(), bytes, viewedBytes, runs, Median(retrieval), Median(wholeRetrieval), Median(parsing),
                Median(viewing),
                problems, attachments);
    return 0;
}
