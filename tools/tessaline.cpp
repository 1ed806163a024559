// tessaline: send a message or get a mailbox from the command line, through the control.

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tessaline/qorvane.hpp>

namespace {

using namespace std::chrono_literals;
using tessaline::Errc;

// Exit statuses, one for each kind of failure.
enum Status { kOk = 0, kFailed = 1, kUsage = 2, kRefused = 3, kNetwork = 4, kBusy = 5 };

const char* const kMainHelp =
    "usage: tessaline send|get [options]\n"
    "Send one message by SMTP, or download a POP3 mailbox, through the server \"mail.\" plus\n"
    "the domain of your address (ports 25 and 110).\n"
    "  tessaline send --help    options for sending\n"
    "  tessaline get --help     options for getting mail\n"
    "Exit status: 0 done, 1 other failure, 2 usage error, 3 refused by the server,\n"
    "4 network failure (name, connection, time-out), 5 the server is busy, try later.\n";

const char* const kSendHelp =
    "usage: tessaline send --from ADDRESS --to ADDRESS --subject TEXT [--text TEXT] [options]\n"
    "Sends one plain-text message and waits until the server has answered. Without --text the\n"
    "text is read from standard input.\n"
    "  --from ADDRESS       your address; the server is \"mail.\" plus its domain, port 25\n"
    "  --to ADDRESS         the recipient\n"
    "  --subject TEXT       the subject line\n"
    "  --text TEXT          the message text (default: standard input)\n"
    "  --route H:P=H2:P2    connect to H2:P2 wherever H:P is meant (may be repeated)\n"
    "  --timeout SECONDS    give up on a connection or a reply after this long (default 60)\n"
    "  --trace              print the protocol conversation to standard error\n"
    "  --trace-text         with --trace, include the message text\n"
    "Secure connections (the certificate must name the server, \"mail.\" plus the domain):\n"
    "  --tls                TLS from the first byte, on port 465\n"
    "  --starttls           STARTTLS on port 25, required: no message goes out without it\n"
    "  --cafile FILE        trust the authorities in FILE (PEM) instead of the system's\n"
    "  --smtp-user NAME     authenticate as NAME (AUTH PLAIN or LOGIN, over TLS only); the\n"
    "                       password as for get: --password-file, TESSALINE_PASSWORD, a prompt\n"
    "  --password-file F    the password for authentication, from the first line of F\n"
    "  --insecure-skip-verify        accept any certificate for any name (insecure)\n"
    "  --insecure-auth-without-tls   authenticate on a plain connection (insecure)\n"
    "Exit status: 0 the server took the message, 2 usage error, 3 refused by the server,\n"
    "4 network failure (a refused certificate among them).\n";

const char* const kGetHelp =
    "usage: tessaline get --address ADDRESS [--delete] [--list | --show N | --all] [options]\n"
    "Downloads the mailbox of ADDRESS from \"mail.\" plus its domain, port 110 (the user name\n"
    "is the part before the \"@\"). Each message comes with its header and at most 500 lines of\n"
    "its body; a message that long is never deleted.\n"
    "  --address ADDRESS    your address\n"
    "  --delete             delete the downloaded messages on the server\n"
    "  --list               one line per message: number, Date, From, Subject (default)\n"
    "  --show N             print message N\n"
    "  --all                print every message\n"
    "  --password-file F    read the password from the first line of file F\n"
    "                       (otherwise from TESSALINE_PASSWORD, otherwise a prompt)\n"
    "  --no-pipelining      one command at a time; by default the server is asked (CAPA)\n"
    "                       and, where it offers PIPELINING, every TOP goes out at once,\n"
    "                       which saves a round trip per message on a distant server\n"
    "  --route H:P=H2:P2    connect to H2:P2 wherever H:P is meant (may be repeated)\n"
    "  --timeout SECONDS    give up on a connection or a reply after this long (default 60)\n"
    "  --trace              print the protocol conversation to standard error\n"
    "  --trace-text         with --trace, include the message texts\n"
    "Secure connections (the certificate must name the server, \"mail.\" plus the domain):\n"
    "  --tls                TLS from the first byte, on port 995\n"
    "  --starttls           STLS on port 110, required: the user name goes out only over TLS\n"
    "  --cafile FILE        trust the authorities in FILE (PEM) instead of the system's\n"
    "  --insecure-skip-verify   accept any certificate for any name (insecure)\n"
    "Exit status: 0 done, 1 other failure, 2 usage error, 3 refused by the server (a wrong\n"
    "password, say), 4 network failure (a refused certificate among them), 5 the server is\n"
    "busy, try later (the mailbox in use by another session, say).\n";

struct UsageError {
    std::string message;
};

// Options of the form --name VALUE or --flag, after the subcommand.
class Arguments {
public:
    Arguments(int argc, char** argv, const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
        for (int i = 2; i < argc; ++i) {
            std::string name = argv[i];
            if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
                values_[name].push_back("");
            } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
                if (i + 1 >= argc) throw UsageError{name + " needs a value"};
                values_[name].push_back(argv[++i]);
            } else {
                throw UsageError{"unknown option " + name};
            }
        }
    }
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    std::string Value(const std::string& name) const { return Has(name) ? values_.at(name).back() : ""; }
    std::vector<std::string> All(const std::string& name) const {
        return Has(name) ? values_.at(name) : std::vector<std::string>{};
    }
    std::string Required(const std::string& name) const {
        if (!Has(name) || Value(name).empty()) throw UsageError{name + " is required"};
        return Value(name);
    }

private:
    std::map<std::string, std::vector<std::string>> values_;
};

// --tls or --starttls, for the protocol of the command.
tessaline::Security SecurityOf(const Arguments& args) {
    if (args.Has("--tls") && args.Has("--starttls")) throw UsageError{"choose one of --tls and --starttls"};
    if (args.Has("--tls")) return tessaline::Security::implicit_tls;
    if (args.Has("--starttls")) return tessaline::Security::starttls;
    return tessaline::Security::none;
}

tessaline::Options CommonOptions(const Arguments& args) {
    tessaline::Options options;
    options.caFile = args.Value("--cafile");
    options.insecureSkipCertificateVerification = args.Has("--insecure-skip-verify");
    if (options.insecureSkipCertificateVerification)
        std::cerr << "tessaline: warning: --insecure-skip-verify: any certificate is accepted, so anyone on the way "
                     "can read and change the conversation\n";
    for (const std::string& text : args.All("--route")) {
        auto route = tessaline::Route::Parse(text);
        if (!route) throw UsageError{"--route wants HOST:PORT=HOST2:PORT2, not \"" + text + "\""};
        options.routes.push_back(*route);
    }
    if (args.Has("--timeout")) {
        std::string text = args.Value("--timeout");
        int seconds = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec != std::errc() || end != text.data() + text.size() || seconds < 1)
            throw UsageError{"--timeout wants a whole number of seconds, not \"" + text + "\""};
        options.timeout = std::chrono::seconds(seconds);
    }
    if (args.Has("--trace")) {
        options.trace = [](const tessaline::TraceLine& line) {
            bool sent = line.direction == tessaline::TraceLine::Direction::sent;
            std::cerr << line.protocol << (sent ? " > " : " < ") << line.text << "\n";
        };
        options.traceMessageText = args.Has("--trace-text");
    }
    options.warning = [](const std::string& text) { std::cerr << "tessaline: " << text << "\n"; };
    return options;
}

Status StatusOf(const std::error_code& code) {
    if (code == Errc::server_refused) return kRefused;
    if (code == Errc::tls_unavailable || code == Errc::auth_unavailable) return kRefused;
    if (code == Errc::resolve_failed || code == Errc::connect_failed || code == Errc::connection_lost ||
        code == Errc::timed_out || code == Errc::server_closed || code == Errc::tls_failed)
        return kNetwork;
    if (code == Errc::invalid_argument) return kUsage;
    if (code == Errc::server_busy) return kBusy;
    return kFailed;
}

// What the server did with --delete: deleted, kept (and why), or not confirmed.
void PrintDeletions(const tessaline::RetrievalOutcome& outcome) {
    auto numbers = [](const std::vector<int>& list) {
        std::string out;
        for (int n : list) {
            out += ' ';
            out += std::to_string(n);
        }
        return out;
    };
    std::cout << "deleted on the server:" << (outcome.deleted.empty() ? " none" : numbers(outcome.deleted)) << "\n";
    if (!outcome.unconfirmed.empty())
        std::cout << "deletion not confirmed (no reply to QUIT):" << numbers(outcome.unconfirmed) << "\n";
    for (const auto& kept : outcome.kept)
        std::cout << "kept on the server: " << kept.message << ": " << kept.reason << "\n";
}

std::string Password(const Arguments& args, const std::string& address);

int Send(const Arguments& args) {
    tessaline::Options options = CommonOptions(args);
    options.smtpSecurity = SecurityOf(args);
    options.insecureAllowAuthWithoutTls = args.Has("--insecure-auth-without-tls");
    if (args.Has("--smtp-user")) options.smtpUser = args.Required("--smtp-user");
    const std::string from = args.Required("--from");
    // A password only where authentication is asked for, or one is given.
    std::optional<std::string> password;
    if (options.smtpUser || args.Has("--password-file") || std::getenv("TESSALINE_PASSWORD"))
        password = Password(args, options.smtpUser.value_or(from));
    tessaline::Qorvane ctl(options);
    if (password) ctl.LocalPassword = *password;
    ctl.LocalEmailAddress = from;
    ctl.RemoteEmailAddress = args.Required("--to");
    ctl.sendSubject = args.Value("--subject");
    if (!args.Has("--subject")) throw UsageError{"--subject is required"};
    if (args.Has("--text")) {
        ctl.sendMessage = args.Value("--text");
    } else {
        ctl.sendMessage.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    ctl.SendMail();
    // On the outcome: after a warning (an empty address) FlgBusy stays true.
    while (ctl.LastSendOutcome().state == tessaline::SendOutcome::State::in_progress)
        tessaline::ProcessPendingEvents(100ms);

    const tessaline::SendOutcome& outcome = ctl.LastSendOutcome();
    if (outcome.Sent()) {
        std::cout << "sent: " << outcome.message << "\n";
        return kOk;
    }
    std::cerr << "tessaline: not sent: " << outcome.message << "\n";
    return StatusOf(outcome.code);
}

std::string PasswordFromTerminal(const std::string& address) {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) throw UsageError{"no password: give --password-file or set TESSALINE_PASSWORD"};
    std::fprintf(tty, "Password for %s: ", address.c_str());
    std::fflush(tty);
    termios saved{};
    int fd = fileno(tty);
    bool quiet = tcgetattr(fd, &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(fd, TCSAFLUSH, &silent);
    }
    std::string password;
    for (int c; (c = std::fgetc(tty)) != EOF && c != '\n';) password += static_cast<char>(c);
    if (quiet) tcsetattr(fd, TCSAFLUSH, &saved);
    std::fprintf(tty, "\n");
    std::fclose(tty);
    return password;
}

std::string Password(const Arguments& args, const std::string& address) {
    if (args.Has("--password-file")) {
        std::ifstream file(args.Value("--password-file"));
        if (!file) throw UsageError{"cannot read the password file " + args.Value("--password-file")};
        std::string password;
        std::getline(file, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return password;
    }
    if (const char* fromEnvironment = std::getenv("TESSALINE_PASSWORD")) return fromEnvironment;
    return PasswordFromTerminal(address);
}

// A body as the server sent it, for reading: LF line ends, the extra dots of "." lines gone.
std::string Readable(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (lineStart && text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') continue;
        out += text[i];
        lineStart = text[i] == '\n';
    }
    return out;
}

void PrintMessage(const tessaline::Qorvane& ctl, tessaline::Integer n) {
    std::cout << "Message " << n << "\nDate: " << ctl.recDate << "\nFrom: " << ctl.recFrom
              << "\nSubject: " << ctl.recSubject << "\n\n" << Readable(ctl.recMessage) << "\n";
}

int Get(const Arguments& args) {
    const std::string address = args.Required("--address");
    int modes = args.Has("--list") + args.Has("--show") + args.Has("--all");
    if (modes > 1) throw UsageError{"choose one of --list, --show N and --all"};
    tessaline::Integer show = 0;
    if (args.Has("--show")) {
        std::string text = args.Value("--show");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), show);
        if (ec != std::errc() || end != text.data() + text.size() || show < 1)
            throw UsageError{"--show wants a message number from 1, not \"" + text + "\""};
    }

    tessaline::Options options = CommonOptions(args);
    options.pop3Security = SecurityOf(args);
    options.pipelining = args.Has("--no-pipelining") ? tessaline::Pipelining::off : tessaline::Pipelining::automatic;
    const bool progressLine = isatty(STDERR_FILENO) && !args.Has("--trace");
    if (progressLine) {
        options.progress = [](const tessaline::Progress& p) {
            std::cerr << "\rmessage " << p.message << " of " << p.messages << ", " << p.bytes / 1024 << " KB   "
                      << std::flush;
        };
    }
    tessaline::Qorvane ctl(options);
    ctl.LocalEmailAddress = address;
    ctl.LocalPassword = Password(args, address);
    ctl.FlgDelete = args.Has("--delete");
    try {
        ctl.GetMail();
    } catch (const tessaline::Error& e) {
        if (progressLine) std::cerr << "\n";
        std::cerr << "tessaline: " << e.what() << "\n";
        return StatusOf(e.code());
    }
    if (progressLine) std::cerr << "\r\033[K" << std::flush;

    std::cout << ctl.recNumMess << (ctl.recNumMess == 1 ? " message" : " messages") << "\n";
    if (args.Has("--delete")) PrintDeletions(ctl.LastRetrievalOutcome());
    if (show > 0) {
        if (show > ctl.recNumMess) {
            std::cerr << "tessaline: there is no message " << show << "\n";
            return kFailed;
        }
        ctl.SetMessNum(show);
        PrintMessage(ctl, show);
        return kOk;
    }
    for (tessaline::Integer n = 1; n <= ctl.recNumMess; ++n) {
        ctl.SetMessNum(n);
        if (args.Has("--all")) {
            PrintMessage(ctl, n);
        } else {
            std::cout << n << "\t" << ctl.recDate << "\t" << ctl.recFrom << "\t" << ctl.recSubject << "\n";
        }
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    bool wantsHelp = argc > 2 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h");
    try {
        if (command == "send") {
            if (wantsHelp) return std::cout << kSendHelp, kOk;
            return Send(Arguments(argc, argv,
                                  {"--trace", "--trace-text", "--tls", "--starttls", "--insecure-skip-verify",
                                   "--insecure-auth-without-tls"},
                                  {"--from", "--to", "--subject", "--text", "--route", "--timeout", "--cafile",
                                   "--smtp-user", "--password-file"}));
        }
        if (command == "get") {
            if (wantsHelp) return std::cout << kGetHelp, kOk;
            return Get(Arguments(argc, argv,
                                 {"--delete", "--list", "--all", "--trace", "--trace-text", "--no-pipelining", "--tls",
                                  "--starttls", "--insecure-skip-verify"},
                                 {"--address", "--show", "--password-file", "--route", "--timeout", "--cafile"}));
        }
        if (command == "--help" || command == "-h" || command == "help") return std::cout << kMainHelp, kOk;
        std::cerr << kMainHelp;
        return kUsage;
    } catch (const UsageError& e) {
        std::cerr << "tessaline: " << e.message << " (see tessaline " << command << " --help)\n";
        return kUsage;
    } catch (const tessaline::Error& e) {
        std::cerr << "tessaline: " << e.what() << "\n";
        return StatusOf(e.code());
    }
}
