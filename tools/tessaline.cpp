// tessaline: send a message or get a mailbox from the command line, through the control. Each
// command lives in tools/cli/; this file picks one and turns what ends it into an exit status.

#include <malloc.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <tessaline/qorvane.hpp>

#include "oauth2/failure.hpp"
#include "tools/accounts.hpp"
#include "tools/cli/arguments.hpp"
#include "tools/cli/discover.hpp"
#include "tools/cli/get.hpp"
#include "tools/cli/oauth2.hpp"
#include "tools/cli/send.hpp"
#include "tools/cli/status.hpp"

using namespace tessaline::cli;

namespace {

const std::string kMainHelp =
    "usage: tessaline send|get|discover|oauth2|account [options]\n"
    "Send one message by SMTP, or download a POP3 mailbox, through the server \"mail.\" plus\n"
    "the domain of your address (ports 25 and 110).\n"
    "  tessaline send --help    options for sending\n"
    "  tessaline get --help     options for getting mail\n"
    "  tessaline discover ADDRESS   find the provider's servers (--discover on send and get)\n"
    "  tessaline oauth2 --help  signing in with OAuth 2.0 (--oauth2 on send and get)\n"
    "  tessaline account --help accounts: what send, get and oauth2 take from --account NAME\n"
    "  tessaline --version      the version\n"
    "Options take their value as the next word or after \"=\": --timeout 10, --timeout=10.\n"
    + kExitStatuses;

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (| head) is a failed write, seen and reported, rather than a
    // signal that ends the program in the middle of a retrieval.
    signal(SIGPIPE, SIG_IGN);
    // Each message passes through buffers of its own size, a megabyte and more for large mail.
    // glibc would give such a buffer back to the system when it is freed (by trimming the heap
    // or unmapping it) and fault the pages in again for the next message: a third of a
    // retrieval's time went to that. Kept in the heap, the next message reuses them; the heap
    // stays at what the largest message needed.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    std::string command = argc > 1 ? argv[1] : "";
    // --help anywhere after the command, as people add it to a command line that failed.
    bool wantsHelp = false;
    for (int i = 2; i < argc; ++i) wantsHelp = wantsHelp || std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h";
    // The account's values, as if given before the options of the command line (tools/accounts.hpp).
    tessaline::accounts::ExpandedArguments withAccount;
    try {
        if (!wantsHelp && (command == "send" || command == "get" || command == "oauth2")) {
            withAccount = tessaline::accounts::WithAccount(command, argc, argv, [](const std::string& typed, const std::vector<std::string>& known) {
                return DidYouMean(typed, known, {});
            });
            argc = withAccount.argc();
            argv = withAccount.argv();
        }
        if (command == "send") {
            if (wantsHelp) return std::cout << kSendHelp, kOk;
            return SendCommand(argc, argv);
        }
        if (command == "get") {
            if (wantsHelp) return std::cout << kGetHelp, kOk;
            return GetCommand(argc, argv);
        }
        if (command == "discover") {
            if (wantsHelp) return std::cout << kDiscoverHelp, kOk;
            return Discover(argc, argv);
        }
        if (command == "oauth2") {
            if (wantsHelp) return std::cout << kOAuth2Help, kOk;
            return OAuth2(argc, argv);
        }
        if (command == "account") {
            if (wantsHelp) return std::cout << tessaline::accounts::kAccountHelp, kOk;
            return tessaline::accounts::AccountCommand(argc, argv);
        }
        if (command == "--help" || command == "-h" || command == "help") return std::cout << kMainHelp, kOk;
        if (command == "--version") return std::cout << "tessaline " << TESSALINE_VERSION << "\n", kOk;
        if (!command.empty()) std::cerr << "tessaline: unknown command \"" << command << "\"\n";
        std::cerr << kMainHelp;
        return kUsage;
    } catch (const UsageError& e) {
        std::cerr << "tessaline: " << e.message << " (see tessaline " << command << " --help)\n";
        return kUsage;
    } catch (const LocalFailure& e) {
        std::cerr << "tessaline: " << e.message << "\n";
        return kFailed;
    } catch (const tessaline::accounts::Failure& e) {
        std::cerr << "tessaline: " << e.what() << "\n";
        return kFailed;
    } catch (const tessaline::Error& e) {
        std::cerr << "tessaline: " << e.what() << "\n";
        return StatusOf(e.code());
    } catch (const tessaline::oauth2::Failure& e) {
        std::cerr << "tessaline: " << e.what() << "\n";
        return StatusOf(e);
    }
}
