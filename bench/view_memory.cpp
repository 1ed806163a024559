// The memory and time of the decoded view of one message, in a process of its own so that its
// peak resident memory is this message's alone (bench/view_memory.sh runs it on each hostile
// message of bench/hostile_messages.py):
//   full:    MessageView::Parse, every attachment's bytes held, as hosts have always read it;
//   light:   Parse with the attachments' bytes left in the message and raw not copied, as the
//            CLI shows a message;
//   extract: the light parse, then every attachment's bytes read from the message in pieces, one
//            attachment after the other, as the CLI saves them.
// Prints one line: mode, the message's size, the time of the parse (and of the extraction), the
// resident memory before the parse (the message read in) and at the peak, in KB, the number of
// attachments and their decoded bytes, the text's size and the problems' count.
//   view_memory MODE FILE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <tessaline/message_view.hpp>

namespace {

using Clock = std::chrono::steady_clock;

long PeakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: view_memory full|light|extract FILE\n");
        return 2;
    }
    const std::string mode = argv[1];
    // Read into a string of the file's size, so that the peak before the parse is the message's.
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::string message(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    if (!in.read(message.data(), static_cast<std::streamsize>(message.size()))) {
        std::fprintf(stderr, "view_memory: cannot read %s\n", argv[2]);
        return 1;
    }
    const long before = PeakKb();
    const auto start = Clock::now();
    tessaline::ViewOptions options;
    if (mode != "full") {
        options.attachmentBytes = false;
        options.keepRaw = false;
    }
    const tessaline::MessageView view = tessaline::MessageView::Parse(message, options);
    const double parseMs = MillisecondsSince(start);
    std::size_t attached = 0;
    for (const tessaline::Attachment& file : view.attachments) attached += file.Size();
    double extractMs = 0;
    if (mode == "extract") {
        const auto extracting = Clock::now();
        std::size_t extracted = 0;
        tessaline::AttachmentSink sink;
        sink.piece = [&extracted](std::string_view piece) { extracted += piece.size(); };
        tessaline::MessageView::ReadAttachments(message, sink);
        extractMs = MillisecondsSince(extracting);
        if (extracted != attached) {
            std::fprintf(stderr, "view_memory: extracted %zu bytes, the parse counted %zu\n", extracted, attached);
            return 1;
        }
    }
    std::printf("mode=%s message_kb=%zu parse_ms=%.1f extract_ms=%.1f before_kb=%ld peak_kb=%ld attachments=%zu "
                "attached_kb=%zu text_kb=%zu problems=%zu\n",
                mode.c_str(), message.size() / 1024, parseMs, extractMs, before, PeakKb(), view.attachments.size(),
                attached / 1024, view.text.size() / 1024, view.problems.size());
    for (const std::string& problem : view.problems) std::fprintf(stderr, "  problem: %s\n", problem.c_str());
    return 0;
}
