// tessaline: send a message or get a mailbox from the command line, through the control.

#include <fcntl.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <tessaline/discovery.hpp>
#include <tessaline/qorvane.hpp>

#include "common/child_process.hpp"
#include "common/text.hpp"
#include "discovery/provider_table.hpp"
#include "oauth2/failure.hpp"
#include "oauth2/session.hpp"
#include "delivery/account_state.hpp"
#include "tools/accounts.hpp"
#include "tools/mail_store.hpp"
#include "tools/terminal_text.hpp"

namespace {

using namespace std::chrono_literals;
using tessaline::Errc;

// Exit statuses, one for each kind of failure.
enum Status { kOk = 0, kFailed = 1, kUsage = 2, kRefused = 3, kNetwork = 4, kBusy = 5 };

const std::string kExitStatuses =
    "Exit status: 0 done (for send: the server took the message), 1 other failure, 2 usage\n"
    "error, 3 refused by the server (a wrong password, say), 4 network failure (name,\n"
    "connection, time-out, a refused certificate), 5 the server is busy, try later (the\n"
    "mailbox in use by another session, say).\n";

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

const std::string kSendHelp =
    "usage: tessaline send --from ADDRESS --to ADDRESS... --subject TEXT [--text TEXT] [options]\n"
    "Sends one plain-text message and waits until the server has answered. Without --text the\n"
    "text is read from standard input. The message carries Date, From, To, Subject, a\n"
    "Message-ID (printed once sent) and MIME fields that name the text's charset.\n"
    "  --from ADDRESS       your address; the server is \"mail.\" plus its domain, port 25\n"
    "  --from-name NAME     your name, shown with your address in From\n"
    "  --account NAME       what this command line leaves out (the server, your address,\n"
    "                       the password command...) from the account NAME in the accounts file\n"
    "                       (see tessaline account --help; default: the account of --from,\n"
    "                       else the default account)\n"
    "  --attach FILE        attach FILE, its type guessed from its name (may be repeated)\n"
    "  --raw                send only a Subject line and the text, as the control does by\n"
    "                       default (no --from-name, no --attach)\n"
    "  --discover           find the provider's server first (see tessaline discover --help);\n"
    "                       --smtp-server, --tls and --starttls still win\n"
    "  --trust-server HOST  with --discover: HOST is your provider's server, although a DNS\n"
    "                       service record names it outside your address's domain\n"
    "  --smtp-server HOST[:PORT]  send through this server instead (its name is the one the\n"
    "                       certificate must carry); submission is usually port 587 with\n"
    "                       --starttls, or 465 with --tls\n"
    "  --to ADDRESS         a recipient, in To (may be repeated)\n"
    "  --cc ADDRESS         a recipient, in Cc (may be repeated)\n"
    "  --bcc ADDRESS        a recipient named in no field of the message (may be repeated)\n"
    "  --in-reply-to ID     the Message-ID of the message answered, for In-Reply-To and\n"
    "                       References (with or without its angle brackets)\n"
    "  --subject TEXT       the subject line\n"
    "  --text TEXT          the message text (default: standard input)\n"
    "  --route H:P=H2:P2    connect to H2:P2 wherever H:P is meant (may be repeated)\n"
    "  --proxy URL          connect through a proxy: socks5h://[USER:PASS@]HOST:PORT (the\n"
    "                       proxy resolves the name), socks5://... or http://... (CONNECT);\n"
    "                       default: ALL_PROXY or all_proxy from the environment\n"
    "  --no-proxy           connect directly, whatever ALL_PROXY says\n"
    "  --timeout SECONDS    give up on a connection or a reply after this long (default 60)\n"
    "  --trace              print the protocol conversation to standard error\n"
    "  --trace-text         with --trace, include the message text\n"
    "  --no-chunking        DATA even where the server offers BDAT (CHUNKING, after EHLO)\n"
    "  --helo-name NAME     greet the server as NAME (your host's full name, or [ADDRESS])\n"
    "  --dsn-notify WHEN    ask for delivery status reports: any of success,failure,delay,\n"
    "                       or never (where the server offers DSN; noted where it does not)\n"
    "  --dsn-ret hdrs|full  a failure report returns the header alone or the whole message\n"
    "  --smtputf8           addresses in Unicode: as they are where the server offers\n"
    "                       SMTPUTF8, otherwise their domains in A-labels (xn--...)\n"
    "Secure connections (the certificate must name the server dialled):\n"
    "  --tls                TLS from the first byte, on port 465\n"
    "  --starttls           STARTTLS on port 25, required: no message goes out without it\n"
    "  --cafile FILE        trust the authorities in FILE (PEM) instead of the system's\n"
    "  --pin sha256//BASE64 the server's public key must be this one (given several times: any\n"
    "                       of them); with --insecure-skip-verify the pin alone vouches for it\n"
    "  --client-cert FILE   show the certificate in FILE (PEM) to a server that asks for one\n"
    "  --client-key FILE    its key (PEM; default: in the --client-cert file); an encrypted key's\n"
    "                       pass phrase from TESSALINE_KEY_PASSPHRASE, otherwise a prompt\n"
    "  --no-happy-eyeballs  try a server's addresses one after the other (default: IPv6 and\n"
    "                       IPv4 in turns, the first connection made wins)\n"
    "  --smtp-user NAME     authenticate as NAME (AUTH PLAIN or LOGIN, over TLS only); the\n"
    "                       password as for get: --password-file, TESSALINE_PASSWORD, a prompt\n"
    "  --password-file F    the password for authentication, from the first line of F\n"
    "  --smtp-login METHOD  password (default): AUTH PLAIN or LOGIN; scram: AUTH SCRAM-SHA-256\n"
    "                       or SCRAM-SHA-1 only (the password is never sent); auto: the\n"
    "                       strongest of these the server offers\n"
    "  --insecure-skip-verify        accept any certificate for any name (insecure)\n"
    "  --insecure-auth-without-tls   authenticate on a plain connection (insecure)\n"
    "  --insecure-plain     let the password or token go in the clear to a server other than\n"
    "                       this machine (without it: refused, as it is for a plain server\n"
    "                       that --discover chose)\n"
    "  --oauth2-token-command CMD    authenticate with an OAuth 2.0 access token (AUTH\n"
    "                       OAUTHBEARER or XOAUTH2) for --smtp-user or --from: the first line\n"
    "                       that CMD (split at blanks, run without a shell) prints; CMD\n"
    "                       must end within --timeout\n"
    "  --oauth2             authenticate so with the sign-in kept by tessaline oauth2 login\n"
    "                       for --smtp-user or --from (--issuer URL, --client-id ID choose\n"
    "                       among several)\n"
    + kExitStatuses;

const std::string kGetHelp =
    "usage: tessaline get --address ADDRESS [--delete] [--new] [--list | --show N | --all] [options]\n"
    "Downloads the mailbox of ADDRESS from \"mail.\" plus its domain, port 110 (the user name\n"
    "is the part before the \"@\"). Each message comes whole (RETR).\n"
    "  --address ADDRESS    your address (--from ADDRESS says the same)\n"
    "  --account NAME       what this command line leaves out (the server, your address, the\n"
    "                       store, the password command...) from the account NAME in the\n"
    "                       accounts file (see tessaline account --help; default: the account\n"
    "                       of --address, else the default account). Its store is used only\n"
    "                       where nothing is printed (no --list, --show, --all, --raw, --json)\n"
    "  --discover           find the provider's server first (see tessaline discover --help);\n"
    "                       --pop3-server, --tls and --starttls still win\n"
    "  --trust-server HOST  with --discover: HOST is your provider's server, although a DNS\n"
    "                       service record names it outside your address's domain\n"
    "  --pop3-server HOST[:PORT]  get from this server instead of \"mail.\" plus the domain\n"
    "  --pop3-user NAME     log in as NAME (default: the part of ADDRESS before the \"@\")\n"
    "  --delete             delete on the server each message once it is kept: stored by\n"
    "                       --maildir, --mbox or --mda, or printed in full (--all, --show N,\n"
    "                       --raw, --json; with --show N only N); the bare list deletes nothing\n"
    "                       and is refused. A message not kept stays, and the exit status is 1\n"
    "Keeping the mail (each message stored before its deletion may go out; only new messages\n"
    "are fetched, as with --new, and what was stored is remembered):\n"
    "  --maildir DIR        deliver into the Maildir DIR (tmp/, new/, cur/ made where missing)\n"
    "  --mbox FILE          append to the mbox FILE (mboxrd, locked as mail programs lock it)\n"
    "  --mda COMMAND        hand each message to a delivery agent (split at blanks, run without\n"
    "                       a shell, the message on its input; exit status 0 is delivered)\n"
    "  --keep-days N        leave each stored message on the server for N days after it first\n"
    "                       came, then delete it (as mail programs' \"leave on the server\")\n"
    "  --max-size SIZE      leave messages larger than SIZE (bytes, or 300K, 10M) on the\n"
    "                       server, unfetched; they are named after the retrieval\n"
    "  --new                only messages not seen before: the ids of the messages seen are\n"
    "                       kept per user and server under $XDG_STATE_HOME/tessaline/\n"
    "                       (default ~/.local/state/tessaline/), after each retrieval (with\n"
    "                       --show N, only N counts as seen; one --top may have cut does not);\n"
    "                       a server that lists no ids (UIDL) sends them all\n"
    "  --top                fetch with TOP n 500: the header and at most 500 lines of the\n"
    "                       body; a message that long is never deleted\n"
    "  --list               one line per message: number, Date, From, Subject (default), as\n"
    "                       the message writes them (\"foo\" where missing, encoded words\n"
    "                       left as they are); --show N and --all decode them\n"
    "  --show N             print message N as a mail program shows it: Date in local\n"
    "                       time, From, To, Subject, the text (up to 16 MB), a line per\n"
    "                       attachment\n"
    "  --all                print every message so\n"
    "  --raw                with --show N or alone: the messages as the server holds them\n"
    "  --json               with --show N or alone: one JSON object a line per message (number,\n"
    "                       uid, date, from, to, subject, text, attachments with their sha256)\n"
    "  --save-attachments DIR  write the attachments of the messages shown (or of all)\n"
    "                       into DIR, never over a file that is there\n"
    "  --password-file F    read the password from the first line of file F\n"
    "                       (otherwise from TESSALINE_PASSWORD, otherwise a prompt)\n"
    "  --pipelining MODE    auto (default): the server is asked (CAPA) and, where it\n"
    "                       offers PIPELINING, every TOP goes out at once, which saves a\n"
    "                       round trip per message on a distant server; off: one command\n"
    "                       at a time; on: pipeline without asking (for servers that\n"
    "                       pipeline well but do not list it)\n"
    "  --no-pipelining      the same as --pipelining off\n"
    "  --route H:P=H2:P2    connect to H2:P2 wherever H:P is meant (may be repeated)\n"
    "  --proxy URL          connect through a proxy: socks5h://[USER:PASS@]HOST:PORT (the\n"
    "                       proxy resolves the name), socks5://... or http://... (CONNECT);\n"
    "                       default: ALL_PROXY or all_proxy from the environment\n"
    "  --no-proxy           connect directly, whatever ALL_PROXY says\n"
    "  --timeout SECONDS    give up on a connection or a reply after this long (default 60)\n"
    "  --trace              print the protocol conversation to standard error\n"
    "  --trace-text         with --trace, include the message texts\n"
    "Secure connections (the certificate must name the server dialled):\n"
    "  --tls                TLS from the first byte, on port 995\n"
    "  --starttls           STLS on port 110, required: the user name goes out only over TLS\n"
    "  --cafile FILE        trust the authorities in FILE (PEM) instead of the system's\n"
    "  --pin sha256//BASE64 the server's public key must be this one (given several times: any\n"
    "                       of them); with --insecure-skip-verify the pin alone vouches for it\n"
    "  --client-cert FILE   show the certificate in FILE (PEM) to a server that asks for one\n"
    "  --client-key FILE    its key (PEM; default: in the --client-cert file); an encrypted key's\n"
    "                       pass phrase from TESSALINE_KEY_PASSPHRASE, otherwise a prompt\n"
    "  --no-happy-eyeballs  try a server's addresses one after the other (default: IPv6 and\n"
    "                       IPv4 in turns, the first connection made wins)\n"
    "  --insecure-skip-verify   accept any certificate for any name (insecure)\n"
    "  --insecure-plain     USER and PASS (or a SASL log-in) in the clear to a server other\n"
    "                       than this machine; without it, a plain connection logs in only to\n"
    "                       localhost, 127.0.0.1, ::1 or a name under .test, .example, .invalid\n"
    "                       or .localhost, and never to a plain server --discover chose\n"
    "Log-in (SASL methods only over TLS, unless --insecure-auth-without-tls):\n"
    "  --pop3-login METHOD  user (default): USER and PASS; plain: AUTH PLAIN; scram: AUTH\n"
    "                       SCRAM-SHA-256 or SCRAM-SHA-1 (the password is never sent); auto:\n"
    "                       the strongest of SCRAM and PLAIN the server offers; oauth2: an\n"
    "                       OAuth 2.0 token (AUTH OAUTHBEARER or XOAUTH2) for ADDRESS\n"
    "  --oauth2-token-command CMD  the token: the first line that CMD (split at blanks, run\n"
    "                       without a shell) prints, ending within --timeout; implies\n"
    "                       --pop3-login oauth2\n"
    "  --oauth2             the token from the sign-in kept by tessaline oauth2 login for\n"
    "                       ADDRESS (--issuer URL, --client-id ID choose among several);\n"
    "                       implies --pop3-login oauth2\n"
    "  --insecure-auth-without-tls   SASL on a plain connection (insecure)\n"
    + kExitStatuses;

const std::string kDiscoverHelp =
    "usage: tessaline discover ADDRESS [--cafile FILE] [--timeout SECONDS] [--trust-server HOST]\n"
    "Finds the SMTP submission and POP3 servers of the provider of ADDRESS and prints them,\n"
    "where each was found, and every look-up made. In this order, each protocol on its own:\n"
    "the domain's DNS service records (_submissions._tcp, _submission._tcp, _pop3s._tcp,\n"
    "_pop3._tcp; implicit TLS first), the autoconfig file at\n"
    "https://autoconfig.DOMAIN/mail/config-v1.1.xml or\n"
    "https://DOMAIN/.well-known/autoconfig/mail/config-v1.1.xml (HTTPS with a verified\n"
    "certificate only), the large providers tessaline knows (Gmail, Outlook.com, ...), and\n"
    "else \"mail.\" plus the domain.\n"
    "A DNS answer can be forged: a service record that names a server outside the address's\n"
    "domain is shown with a caution and gets no password or token until you confirm it with\n"
    "--trust-server HOST; a plain connection (the \"mail.\" guess, an autoconfig socketType\n"
    "\"plain\") gets none without --insecure-plain. Either is used only where nothing better is\n"
    "found.\n"
    "  --cafile FILE        trust the authorities in FILE (PEM) for the autoconfig server\n"
    "  --trust-server HOST  HOST is your provider's server (may be repeated)\n"
    "  --timeout SECONDS    all look-ups together take about this long at most (default 15)\n"
    "Exit status: 0 done (also when only the default was found), 2 usage error.\n";

const std::string kOAuth2Help =
    "usage: tessaline oauth2 login --address ADDRESS [--issuer URL] --client-id ID [options]\n"
    "       tessaline oauth2 logout --address ADDRESS [--issuer URL --client-id ID]\n"
    "login signs ADDRESS in at the OAuth 2.0 authorization server URL (HTTPS; its endpoints\n"
    "from URL/.well-known/openid-configuration, else .../oauth-authorization-server) as the\n"
    "app registered there as ID, and keeps the refresh token: in the Secret Service keyring\n"
    "where one is reachable, otherwise (with a warning) unencrypted in a file only you can\n"
    "read under $XDG_STATE_HOME/tessaline/ (default ~/.local/state/tessaline/). Then\n"
    "send --oauth2 and get --oauth2 log in with access tokens refreshed from it.\n"
    "  --address ADDRESS    the mail account (--from ADDRESS says the same)\n"
    "  --issuer URL         the authorization server, https://...; without it, that of\n"
    "                       ADDRESS's provider where it is a known one (Gmail, Outlook.com)\n"
    "  --client-id ID       the app's client id there (register your own with the provider)\n"
    "  --client-secret S    the secret the provider gave the app with ID, where it gives\n"
    "                       desktop apps one (Google); kept with the sign-in, never shown\n"
    "  --scope SCOPE        the provider's mail scope, asked for with \"openid\n"
    "                       offline_access\" (offline_access not for Google, which refuses\n"
    "                       it); without it that of a known provider, else only those two\n"
    "  --flow FLOW          browser (default): sign in in the browser, which xdg-open opens,\n"
    "                       and which comes back to this program on 127.0.0.1; device: a code\n"
    "                       to enter at the server's address on any device (not for Google's\n"
    "                       mail, which takes the browser flow alone)\n"
    "  --cafile FILE        trust the authorities in FILE (PEM) for the server, also later\n"
    "                       when the token is refreshed\n"
    "  --timeout SECONDS    how long the sign-in may take (default 300)\n"
    "logout forgets the refresh token, after asking the server to revoke it where it can.\n"
    "Exit status: 0 done, 1 other failure, 2 usage error (no sign-in kept, say), 3 refused (the\n"
    "sign-in denied, expired or answered with the wrong state), 4 network failure.\n";

struct UsageError {
    std::string message;
};

// A failure of the command's own work (a file it cannot write), after the mail was fetched.
struct LocalFailure {
    std::string message;
};

// The edit distance of two words (insertions, deletions, substitutions), for "did you mean".
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean --maildir?)" for the option nearest to a mistyped one, where one is near.
std::string DidYouMean(const std::string& typed, const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
    std::string best;
    std::size_t bestDistance = std::max<std::size_t>(2, typed.size() / 4) + 1;
    for (const std::vector<std::string>* names : {&flags, &valued}) {
        for (const std::string& known : *names) {
            const std::size_t distance = EditDistance(typed, known);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = known;
            }
        }
    }
    return best.empty() ? "" : " (did you mean " + best + "?)";
}

// Options of the form --name VALUE or --flag, after the subcommand.
class Arguments {
public:
    Arguments(int argc, char** argv, const std::vector<std::string>& flags, const std::vector<std::string>& valued,
              int first = 2) {
        for (int i = first; i < argc; ++i) {
            std::string name = argv[i];
            std::optional<std::string> attached;  // --name=VALUE
            if (auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
                attached = name.substr(equals + 1);
                name.resize(equals);
            }
            if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
                if (attached) throw UsageError{name + " takes no value"};
                values_[name].push_back("");
            } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
                if (attached) {
                    values_[name].push_back(*attached);
                    continue;
                }
                if (i + 1 >= argc) throw UsageError{name + " needs a value"};
                values_[name].push_back(argv[++i]);
            } else {
                throw UsageError{"unknown option " + name + DidYouMean(name, flags, valued)};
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

// Options whose second value would silently replace the first where the user meant both: a
// second --show is no second message. Other options keep the last value given, so a script may
// override its defaults.
void RefuseRepeated(const Arguments& args, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::vector<std::string> values = args.All(name);
        if (std::any_of(values.begin(), values.end(), [&](const std::string& v) { return v != values.front(); }))
            throw UsageError{name + " is given more than once (\"" + values.front() + "\", \"" + values.back() +
                             "\"): it takes one"};
    }
}

// --tls or --starttls, for the protocol of the command.
tessaline::Security SecurityOf(const Arguments& args) {
    if (args.Has("--tls") && args.Has("--starttls")) throw UsageError{"choose one of --tls and --starttls"};
    if (args.Has("--tls")) return tessaline::Security::implicit_tls;
    if (args.Has("--starttls")) return tessaline::Security::starttls;
    return tessaline::Security::none;
}

// --timeout SECONDS, from 1 to 86400; `fallback` where it is not given.
std::chrono::seconds TimeoutArgument(const Arguments& args, std::chrono::seconds fallback) {
    if (!args.Has("--timeout")) return fallback;
    const std::string text = args.Value("--timeout");
    int seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400)
        throw UsageError{"--timeout wants a whole number of seconds from 1 to 86400, not \"" + text + "\""};
    return std::chrono::seconds(seconds);
}

// --proxy URL, else ALL_PROXY (or all_proxy) as curl reads it; none with --no-proxy. The
// control checks the rest of the URL; a scheme it does not speak is named here with its source.
std::string ProxyArgument(const Arguments& args) {
    if (args.Has("--no-proxy")) {
        if (args.Has("--proxy")) throw UsageError{"--proxy and --no-proxy exclude each other"};
        return {};
    }
    std::string source = "--proxy";
    std::string url = args.Value("--proxy");
    for (const char* variable : {"ALL_PROXY", "all_proxy"}) {
        const char* value = std::getenv(variable);
        if (url.empty() && !args.Has("--proxy") && value && *value) {
            url = value;
            source = variable;
        }
    }
    if (url.empty()) return url;
    std::string scheme = url.substr(0, url.find("://"));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "socks5h" && scheme != "socks5" && scheme != "http")
        throw UsageError{source + " wants socks5h://HOST:PORT, socks5://HOST:PORT or http://HOST:PORT (with USER:PASS@ "
                         "before the host where the proxy asks for them)"};
    return url;
}

std::string SecretFromTerminal(const std::string& prompt, const std::string& missing);

// --pin, checked here so that a mistyped one is named with its option rather than its field.
// --client-cert and --client-key; an encrypted key's pass phrase comes from
// TESSALINE_KEY_PASSPHRASE or, without it, a prompt, read as the password is.
void ClientCertificateArguments(const Arguments& args, tessaline::Options& options) {
    for (const std::string& pin : options.pinnedPublicKeys)
        if (!pin.starts_with("sha256//"))
            throw UsageError{"--pin wants sha256// and the base64 of the key's SHA-256, not \"" + pin + "\""};
    if (args.Has("--client-key") && !args.Has("--client-cert")) throw UsageError{"--client-key goes with --client-cert"};
    options.clientCertificate = args.Value("--client-cert");
    options.clientKey = args.Value("--client-key");
    const std::string& key = options.clientKey.empty() ? options.clientCertificate : options.clientKey;
    if (key.empty()) return;
    std::ifstream file(key);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.find("ENCRYPTED") == std::string::npos) return;
    if (const char* fromEnvironment = std::getenv("TESSALINE_KEY_PASSPHRASE"))
        options.clientKeyPassphrase = fromEnvironment;
    else
        options.clientKeyPassphrase = SecretFromTerminal("Pass phrase for " + key + ": ",
                                                         "no pass phrase for " + key + ": set TESSALINE_KEY_PASSPHRASE");
}

tessaline::Options CommonOptions(const Arguments& args) {
    tessaline::Options options;
    options.caFile = args.Value("--cafile");
    options.insecureSkipCertificateVerification = args.Has("--insecure-skip-verify");
    options.pinnedPublicKeys = args.All("--pin");
    if (options.insecureSkipCertificateVerification && options.pinnedPublicKeys.empty())
        std::cerr << "tessaline: warning: --insecure-skip-verify: any certificate is accepted, so anyone on the way "
                     "can read and change the conversation\n";
    ClientCertificateArguments(args, options);
    options.happyEyeballs = !args.Has("--no-happy-eyeballs");
    for (const std::string& text : args.All("--route")) {
        auto route = tessaline::Route::Parse(text);
        if (!route) throw UsageError{"--route wants HOST:PORT=HOST2:PORT2, not \"" + text + "\""};
        options.routes.push_back(*route);
    }
    options.proxy = ProxyArgument(args);
    if (args.Has("--timeout")) options.timeout = TimeoutArgument(args, {});
    if (args.Has("--trace-text") && !args.Has("--trace")) throw UsageError{"--trace-text goes with --trace"};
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
    // A reply slower than the low-speed limit and a call past its deadline are time-outs too.
    if (code == Errc::too_slow || code == Errc::deadline_passed) return kNetwork;
    if (code == Errc::invalid_argument) return kUsage;
    if (code == Errc::server_busy) return kBusy;
    return kFailed;
}

// Addresses for the conversations: the part after the "@" names the server.
std::string AddressArgument(const Arguments& args, const std::string& name) {
    std::string address = args.Required(name);
    if (address.find('@') == std::string::npos)
        throw UsageError{name + " wants an address with an \"@\", not \"" + address + "\""};
    return address;
}

// The server and port the control dials: the one chosen, or "mail." plus the address's domain.
std::string Dialled(const std::string& server, const std::string& address, int port) {
    const std::string host = server.empty() ? "mail." + address.substr(address.find('@') + 1) : server;
    return host + ":" + std::to_string(port);
}

// --smtp-server or --pop3-server HOST[:PORT] into the options' server and port.
void ChooseServer(const Arguments& args, const std::string& flag, std::string& server, std::uint16_t& port) {
    if (!args.Has(flag)) return;
    std::string text = args.Value(flag);
    const auto colon = text.rfind(':');
    // A bare IPv6 address has colons of its own: a port needs it in brackets, [::1]:110.
    const bool bracketed = text.starts_with('[');
    if (colon != std::string::npos && (bracketed || text.find(':') == colon)) {
        const std::string digits = text.substr(colon + 1);
        int value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535)
            throw UsageError{flag + " wants HOST or HOST:PORT with a port from 1 to 65535, not \"" + text + "\""};
        port = static_cast<std::uint16_t>(value);
        text.resize(colon);
    }
    if (bracketed && text.ends_with(']')) text = text.substr(1, text.size() - 2);
    if (text.empty()) throw UsageError{flag + " wants a server name"};
    server = text;
}

// What a failure may owe to the command line: a route that never applied, TLS asked of a plain
// port or a plain conversation with a TLS port, a private authority not given, a server that
// wants authentication. Printed after the error itself.
void PrintHints(const Arguments& args, const std::string& dialled, const std::string& error, const std::string& reply,
                const char* serverFlag) {
    // The server the control names by itself is a guess: "mail." and the address's domain.
    if (error.find("cannot resolve ") != std::string::npos && !args.Has(serverFlag) && !args.Has("--discover"))
        std::cerr << "tessaline: note: " << dialled << " is a guess (\"mail.\" and your address's domain); name your "
                  << "provider's server with " << serverFlag << " HOST[:PORT], or let tessaline find it with --discover\n";
    auto routedHere = [&dialled](const std::string& route) {
        const std::string from = route.substr(0, route.find('='));
        return std::equal(from.begin(), from.end(), dialled.begin(), dialled.end(),
                          [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
    };
    // The same routes often serve send and get alike: one for port 25 and one for 110. A route
    // for the other protocol is no mistake as long as one of them took this connection.
    const std::vector<std::string> routes = args.All("--route");
    if (std::none_of(routes.begin(), routes.end(), routedHere)) {
        for (const std::string& route : routes)
            std::cerr << "tessaline: note: --route " << route << " matched no connection (the control dialled "
                      << dialled << ")\n";
    }
    const bool plainPeer = error.find("wrong version number") != std::string::npos ||
                           error.find("packet length too long") != std::string::npos ||
                           error.find("unknown protocol") != std::string::npos;
    if (args.Has("--tls") && plainPeer)
        std::cerr << "tessaline: note: the server does not speak TLS on " << dialled
                  << "; where it offers STARTTLS or STLS on its plain port, try --starttls\n";
    if (!args.Has("--tls") && error.find("no reply from ") != std::string::npos)
        std::cerr << "tessaline: note: a server that wants TLS from the first byte says nothing to a plain connection; if "
                  << dialled << " is one, try --tls\n";
    if (!args.Has("--cafile") && error.find("unable to get local issuer certificate") != std::string::npos)
        std::cerr << "tessaline: note: the system does not trust the authority that signed the server's certificate; "
                     "where it is a private one, give it with --cafile FILE\n";
    if (!args.Has("--smtp-user") && (reply.starts_with("530") || error.find(": 530") != std::string::npos))
        std::cerr << "tessaline: note: the server wants authentication: give --smtp-user NAME (with --starttls or "
                     "--tls)\n";
}

// What the server did with --delete: deleted, kept (and why), or not confirmed.
void PrintDeletions(const tessaline::RetrievalOutcome& outcome, std::ostream& report) {
    auto numbers = [](const std::vector<int>& list) {
        std::string out;
        for (int n : list) {
            out += ' ';
            out += std::to_string(n);
        }
        return out;
    };
    report << "deleted on the server:" << (outcome.deleted.empty() ? " none" : numbers(outcome.deleted)) << "\n";
    if (!outcome.unconfirmed.empty())
        report << "deletion not confirmed (no reply to QUIT):" << numbers(outcome.unconfirmed) << "\n";
    for (const auto& kept : outcome.kept) report << "kept on the server: " << kept.message << ": " << kept.reason << "\n";
}

std::string Password(const Arguments& args, const std::string& address);

// A file to attach, whole (a pipe, <(command), is read to its end). A folder is refused by name
// rather than sent empty.
std::string FileContents(const std::string& name) {
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) throw UsageError{"cannot attach " + name + ": it is a folder"};
    std::ifstream file(name, std::ios::binary);
    if (!file) throw UsageError{"cannot read the file to attach, " + name};
    std::string bytes;
    char buffer[64 * 1024];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (file.bad()) throw UsageError{"cannot read the file to attach, " + name};
    return bytes;
}

// Every value of --to, --cc or --bcc, each an address.
std::vector<std::string> Addresses(const Arguments& args, const std::string& name) {
    std::vector<std::string> addresses;
    for (const std::string& address : args.All(name)) {
        if (address.find('@') == std::string::npos)
            throw UsageError{name + " wants an address with an \"@\", not \"" + address + "\""};
        addresses.push_back(address);
    }
    return addresses;
}

// The recipients beside the first --to, whatever the message is: the envelope names them all.
// A reply's References holds the one id known, the message answered.
void RecipientOptions(const Arguments& args, tessaline::Options& options) {
    const std::vector<std::string> to = Addresses(args, "--to");
    if (to.size() > 1) options.alsoTo.assign(to.begin() + 1, to.end());
    options.cc = Addresses(args, "--cc");
    options.bcc = Addresses(args, "--bcc");
    if (!args.Has("--in-reply-to")) return;
    std::string id = args.Required("--in-reply-to");
    if (id.size() > 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    options.inReplyTo = id;
    options.references = {id};
}

// The envelope's options: the name to greet with, delivery status reports, Unicode addresses.
void EnvelopeOptions(const Arguments& args, tessaline::Options& options) {
    options.heloName = args.Value("--helo-name");
    options.internationalAddresses = args.Has("--smtputf8");
    if (!args.Has("--dsn-notify") && !args.Has("--dsn-ret")) return;
    tessaline::Options::Dsn dsn;
    std::string notify = args.Value("--dsn-notify");
    for (std::size_t start = 0; !notify.empty() && start <= notify.size();) {
        const std::size_t comma = std::min(notify.find(',', start), notify.size());
        const std::string word = notify.substr(start, comma - start);
        if (word == "never") dsn.never = true;
        else if (word == "success") dsn.success = true;
        else if (word == "failure") dsn.failure = true;
        else if (word == "delay") dsn.delay = true;
        else throw UsageError{"--dsn-notify takes success, failure and delay (joined by commas) or never, not \"" + word + "\""};
        start = comma + 1;
    }
    if (dsn.never && (dsn.success || dsn.failure || dsn.delay))
        throw UsageError{"--dsn-notify never goes alone, without success, failure or delay"};
    const std::string ret = args.Value("--dsn-ret");
    if (ret == "hdrs") dsn.ret = tessaline::Options::Dsn::Return::headers;
    else if (ret == "full") dsn.ret = tessaline::Options::Dsn::Return::full;
    else if (!ret.empty()) throw UsageError{"--dsn-ret takes hdrs or full, not \"" + ret + "\""};
    options.dsn = dsn;
}

// An internet message unless --raw; its sender's name and files.
void ComposeOptions(const Arguments& args, tessaline::Options& options) {
    RecipientOptions(args, options);
    if (args.Has("--raw")) {
        if (args.Has("--from-name") || args.Has("--attach") || args.Has("--in-reply-to"))
            throw UsageError{"--raw sends a Subject line and the text alone: no --from-name, no --attach, no --in-reply-to"};
        return;
    }
    options.internetMessage = true;
    options.fromName = args.Value("--from-name");
    for (const std::string& name : args.All("--attach")) {
        const std::string base = name.substr(name.find_last_of('/') + 1);
        options.attachments.push_back({base, "", FileContents(name)});
    }
}

tessaline::Discovery Discovered(const Arguments& args, const std::string& address, std::chrono::seconds fallbackTimeout) {
    tessaline::DiscoveryOptions discoveryOptions;
    discoveryOptions.caFile = args.Value("--cafile");
    discoveryOptions.confirmedServers = args.All("--trust-server");
    try {
        return tessaline::Discover(address, TimeoutArgument(args, fallbackTimeout), discoveryOptions);
    } catch (const tessaline::Error& e) {
        throw UsageError{e.what()};
    }
}

std::string Describe(const tessaline::DiscoveredServer& server) {
    return server.host + ":" + std::to_string(server.port) + " " + std::string(tessaline::SecurityModeName(server.security)) +
           ", from " + std::string(tessaline::DiscoverySourceName(server.source)) +
           (server.source == tessaline::DiscoverySource::fallback ? "" : " " + server.origin);
}

// What --discover found for one protocol, and the domain it was looked up for.
struct Found {
    tessaline::DiscoveredServer server;
    std::string domain;
};

// --discover: the discovered server (and the user name it asks for) where the command line names
// none. An explicit server drops discovery for its protocol; --tls or --starttls keeps the
// discovered host, and its port only where the security agrees, so that a TLS port is never
// dialled for STARTTLS or the reverse.
std::optional<Found> UseDiscovery(const Arguments& args, const std::string& address, const std::string& serverFlag,
                                 bool smtp, tessaline::Options& options) {
    if (args.Has("--trust-server") && !args.Has("--discover"))
        throw UsageError{"--trust-server confirms a server that --discover finds: add --discover"};
    if (!args.Has("--discover")) return std::nullopt;
    const char* protocol = smtp ? "smtp" : "pop3";
    if (args.Has(serverFlag)) {
        std::cerr << "tessaline: " << serverFlag << " given: no " << protocol << " server is discovered\n";
        return std::nullopt;
    }
    const tessaline::Discovery discovery = Discovered(args, address, std::chrono::seconds(15));
    const tessaline::DiscoveredServer& found = smtp ? discovery.smtp : discovery.pop3;
    std::cerr << "tessaline: discovered " << protocol << " " << Describe(found) << "\n";
    if (found.source == tessaline::DiscoverySource::fallback) return Found{found, discovery.domain};
    std::string& server = smtp ? options.smtpServer : options.pop3Server;
    std::uint16_t& port = smtp ? options.smtpPort : options.pop3Port;
    tessaline::Security& security = smtp ? options.smtpSecurity : options.pop3Security;
    server = found.host;
    if (!args.Has("--tls") && !args.Has("--starttls")) {
        security = found.security;
        port = found.port;
    } else if (security == found.security) {
        port = found.port;
    }
    // The log-in name the provider asks for (most want the whole address), as ApplyDiscovery
    // fills it: where the command line named none.
    std::optional<std::string>& user = smtp ? options.smtpUser : options.pop3User;
    if (!user && !found.user.empty()) user = found.user;
    return Found{found, discovery.domain};
}

// A name that takes the conversation nowhere beyond this machine or a test set-up: localhost,
// an address of 127.0.0.0/8 or ::1, or a name under the domains kept for tests and examples
// (test, example, invalid, localhost), which no public name server answers. Decided by the name
// given, never by what it resolves to; and a --route does not count, so a real name routed to a
// local port is judged as the real name it is.
bool StaysLocal(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string top : {"localhost", "test", "example", "invalid"})
        if (host == top || host.ends_with("." + top)) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

// A password or token goes to the server only where no one on the way can take it: over TLS, to
// a server discovery vouches for. Refused here, before a password is asked for: a service
// record's server outside the domain until --trust-server confirms it, and a plain connection
// (one discovery chose or fell back to, or any but to this machine) without --insecure-plain.
void RefuseSecretsAtRisk(const Arguments& args, const std::optional<Found>& found, const std::string& host,
                         std::uint16_t port, bool inClear, const std::string& secret, const char* serverFlag) {
    const std::string where = host + ":" + std::to_string(port);
    if (found && tessaline::CautionFor(found->server) == tessaline::ServerCaution::outside_domain)
        throw UsageError{"will not send " + secret + " to " + found->server.host + ": " +
                         tessaline::CautionText(found->server, found->domain) + "; if it is, add --trust-server " +
                         found->server.host + ", or name the server with " + serverFlag};
    if (!inClear) return;
    const bool discoveredPlain = found && found->server.security == tessaline::Security::none;
    if (!discoveredPlain && StaysLocal(host)) return;
    if (args.Has("--insecure-plain")) {
        std::cerr << "tessaline: warning: --insecure-plain: " << secret << " goes to " << where
                  << " in the clear, for anyone on the way to read\n";
        return;
    }
    const std::string why =
        !discoveredPlain ? where + " is a plain connection"
        : found->server.source == tessaline::DiscoverySource::fallback
            ? "--discover found no server, and " + where + " (\"mail.\" and your domain) is a plain connection"
            : "--discover found only a plain connection, " + where + " (socketType \"plain\" in " + found->server.origin + ")";
    throw UsageError{"will not send " + secret + " in the clear: " + why + "; add --tls or --starttls" +
                     (args.Has("--discover") ? std::string() : ", or let --discover find the provider's secure server") +
                     " (or, on a network you trust, allow it with --insecure-plain)"};
}

int Discover(int argc, char** argv) {
    if (argc < 3 || std::string(argv[2]).starts_with("-")) throw UsageError{"discover wants an ADDRESS"};
    const std::string address = argv[2];
    const Arguments args(argc, argv, {}, {"--cafile", "--timeout", "--trust-server"}, 3);
    const tessaline::Discovery discovery = Discovered(args, address, std::chrono::seconds(15));
    for (const auto& [name, server] : {std::pair{"smtp", &discovery.smtp}, {"pop3", &discovery.pop3}}) {
        std::cout << name << ": " << Describe(*server) << "\n";
        if (!server->user.empty()) std::cout << "  user name: " << server->user << "\n";
        if (server->confirmed) std::cout << "  outside " << discovery.domain << ", confirmed with --trust-server\n";
        const tessaline::ServerCaution caution = tessaline::CautionFor(*server);
        if (caution == tessaline::ServerCaution::none) continue;
        std::cout << "  caution: " << tessaline::CautionText(*server, discovery.domain)
                  << (caution == tessaline::ServerCaution::outside_domain
                          ? "; send and get --discover use it with a password only after --trust-server " + server->host
                          : std::string("; send and get --discover log in over it only with --insecure-plain"))
                  << "\n";
    }
    std::cout << "tried:\n";
    for (const tessaline::DiscoveryStep& step : discovery.tried) std::cout << "  " << step.what << ": " << step.outcome << "\n";
    return kOk;
}

// tessaline account add|list|check, in tools/accounts.cpp, with this parser's options.
int AccountCommand(int argc, char** argv) {
    namespace accounts = tessaline::accounts;
    const std::string action = argc > 2 ? argv[2] : "";
    const bool operand = argc > 3 && !std::string(argv[3]).starts_with("-");
    const Arguments args(argc, argv, action == "add" ? accounts::kAddFlags : std::vector<std::string>{},
                         action == "add" ? accounts::kAddOptions : action == "check" ? accounts::kCheckOptions
                                                                                      : std::vector<std::string>{},
                         operand ? 4 : 3);
    accounts::CommandLine line{[&args](const std::string& name) { return args.Has(name); },
                               [&args](const std::string& name) { return args.Value(name); },
                               [&args](const std::string& name) { return args.All(name); },
                               [&args](const std::string& who) { return Password(args, who); },
                               [](const std::error_code& code) { return static_cast<int>(StatusOf(code)); },
                               TimeoutArgument(args, std::chrono::seconds(0)),
                               [](const std::string& typed, const std::vector<std::string>& known) { return DidYouMean(typed, known, {}); }};
    return accounts::AccountCommand(action, operand ? argv[3] : "", line);
}

// How the token command ended, for its failure: its own exit status (127 is what a shell says for
// a command it did not find, so it gets that as a hint, no more), or the signal that ended it.
std::string TokenCommandEnd(int status) {
    if (status == -1) return "ended, but its exit status could not be read (SIGCHLD ignored?)";
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return "exited with status " + std::to_string(code) + (code == 127 ? " (not found?)" : "");
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return "was ended by signal " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : "");
    }
    return "ended in an unknown way";
}

// Starts the token command in a process group of its own, its standard output the pipe's write
// end. Its pid; a program that cannot be run is said so here, as posix_spawnp reports a failed
// exec itself (so no exit status stands for it).
pid_t StartTokenCommand(std::vector<std::string>& words, int output, const std::string& command) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&files, output, STDOUT_FILENO);
    // A group of its own, so that the bound ends what it started too; the signals the CLI ignores
    // or blocks are the command's defaults again.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int error = posix_spawnp(&child, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw LocalFailure{"the token command \"" + command + "\" could not be run: " + std::strerror(error)};
    return child;
}

// Runs the token command without a shell (its words split at blanks) and takes the first line it
// prints. The bound covers the whole command, whether it has closed its output or not: one that
// has not ended within `limit` is ended with everything it started, as the call waits for it
// with no time-out of its own. A command that cannot run, fails or prints no token is a failure
// that names it and how it ended.
std::string TokenFrom(const std::string& command, std::chrono::seconds limit) {
    std::vector<std::string> words;
    std::istringstream split(command);
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty()) throw UsageError{"--oauth2-token-command is empty"};
    const auto failed = [&command](const std::string& why) {
        return LocalFailure{"the token command \"" + command + "\" " + why};
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw failed("could not be run: " + std::string(std::strerror(errno)));
    pid_t child = -1;
    try {
        child = StartTokenCommand(words, pipeEnds[1], command);
    } catch (...) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        throw;
    }
    close(pipeEnds[1]);
    constexpr std::size_t kLongestOutput = 64 * 1024;
    std::string output;
    char buffer[4096];
    // Up to the token's line (all it is asked for), the end of its output, or the bound.
    while (output.size() < kLongestOutput && output.find('\n') == std::string::npos) {
        pollfd ready{pipeEnds[0], POLLIN, 0};
        const int polled = poll(&ready, 1, tessaline::process::MillisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0 && std::chrono::steady_clock::now() < deadline) continue;  // a bound longer than a wait
        if (polled <= 0) break;
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    // Whatever it has said, it has what is left of the bound to end; at the bound its whole
    // group is ended. Once it has ended, what it left behind (a child holding the pipe) ends too.
    const std::optional<int> ended = tessaline::process::AwaitEnd(child, deadline);
    if (!ended) {
        tessaline::process::EndGroup(child);
        throw tessaline::Error(tessaline::Errc::timed_out, "the token command \"" + command + "\" had not ended within " +
                                                               std::to_string(limit.count()) + " s (--timeout)");
    }
    kill(-child, SIGKILL);
    if (*ended == -1 || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) throw failed(TokenCommandEnd(*ended));
    std::string token = output.substr(0, output.find('\n'));
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty()) throw failed("printed no token");
    // Never shown: a line that is no token may be one all the same, cut or with a blank in it.
    if (!tessaline::text::IsBearerToken(token))
        throw failed("printed a line that is no OAuth 2.0 bearer token (letters, digits and -._~+/ then any =)");
    return token;
}

// --oauth2-token-command: the token, asked of the command whenever the control asks for one.
void UseTokenCommand(const Arguments& args, tessaline::Options& options) {
    const std::string command = args.Required("--oauth2-token-command");
    const std::chrono::seconds limit = TimeoutArgument(args, std::chrono::seconds(60));
    options.oauth2Token = [command, limit] { return TokenFrom(command, limit); };
}

// ---- OAuth 2.0 sign-in (tessaline oauth2, --oauth2) ------------------------------------------

namespace oauth2 = tessaline::oauth2;

void WarnWhereKept(oauth2::Kept where, const oauth2::TokenStore& store, const oauth2::Account& account) {
    if (where == oauth2::Kept::keyring) return;
    std::cerr << "tessaline: warning: no Secret Service keyring took the refresh token ("
              << store.KeyringProblem() << "): it is kept unencrypted in " << store.FileFor(account).string()
              << ", readable by you alone\n";
}

// The sign-in kept for the address; --issuer and --client-id choose where there are several.
oauth2::SignIn KeptSignIn(const Arguments& args, const std::string& address, oauth2::TokenStore& store) {
    std::vector<oauth2::SignIn> found;
    for (const oauth2::SignIn& signIn : store.Find(address)) {
        if (args.Has("--issuer") && signIn.account.issuer != args.Value("--issuer")) continue;
        if (args.Has("--client-id") && signIn.account.clientId != args.Value("--client-id")) continue;
        found.push_back(signIn);
    }
    if (found.empty()) throw oauth2::Failure(oauth2::Failure::Kind::usage, oauth2::NotSignedIn(address));
    if (found.size() > 1) {
        std::string kept;
        for (const oauth2::SignIn& signIn : found) kept += "\n  --issuer " + signIn.account.issuer + " --client-id " + signIn.account.clientId;
        throw UsageError{address + " is signed in more than once: choose one with" + kept + "\n"};
    }
    return found.front();
}

// --oauth2 or --oauth2-token-command, for the account `address`. With --oauth2, the access
// tokens, so that one the server refuses can be dropped (DropRefusedToken).
std::shared_ptr<oauth2::AccessTokens> UseOAuth2(const Arguments& args, const std::string& address, tessaline::Options& options) {
    if (args.Has("--oauth2") && args.Has("--oauth2-token-command"))
        throw UsageError{"choose one of --oauth2 and --oauth2-token-command"};
    if (!args.Has("--oauth2")) {
        if (!args.Has("--oauth2-token-command"))
            throw UsageError{"an OAuth 2.0 log-in wants --oauth2 (after tessaline oauth2 login) or --oauth2-token-command"};
        UseTokenCommand(args, options);
        return nullptr;
    }
    oauth2::TokenStore store = oauth2::TokenStore::ForUser();
    const oauth2::SignIn signIn = KeptSignIn(args, address, store);
    const oauth2::Connection connection{signIn.caFile, TimeoutArgument(args, std::chrono::seconds(30))};
    auto tokens = std::make_shared<oauth2::AccessTokens>(signIn, store, connection);
    tokens->stored = [account = signIn.account](oauth2::Kept where, const oauth2::TokenStore& kept) {
        WarnWhereKept(where, kept, account);
    };
    options.oauth2Token = [tokens] { return tokens->Get(); };
    return tokens;
}

// A conversation that the server ended by refusing the access token as invalid (revoked, or
// expired before its time) may go once more: the token is dropped, and the next one is freshly
// refreshed. True where that is so; nothing was sent or fetched with the refused one (the
// log-in comes first).
bool DropRefusedToken(const std::shared_ptr<oauth2::AccessTokens>& tokens, const std::error_code& code,
                      const std::string& message) {
    if (!tokens || code != tessaline::Errc::server_refused || !oauth2::RefusedAsInvalid(message)) return false;
    tokens->Refused();
    std::cerr << "tessaline: note: the server refused the OAuth 2.0 access token; trying once more with a new one\n";
    return true;
}

// After the second try: a freshly refreshed token refused too is for the user to mend.
void NoteSecondRefusal(bool retried, const std::error_code& code, const std::string& message) {
    if (retried && code == tessaline::Errc::server_refused && oauth2::RefusedAsInvalid(message))
        std::cerr << "tessaline: a freshly refreshed access token was refused too: the server no longer takes this "
                     "sign-in for mail; sign in again with tessaline oauth2 login\n";
}

// --issuer, else the issuer of the address's provider where the table knows one.
std::string IssuerFor(const Arguments& args, const std::string& address) {
    if (args.Has("--issuer")) return args.Required("--issuer");
    const tessaline::discovery::ProviderProfile* profile = tessaline::discovery::FindProvider(address);
    if (!profile) throw UsageError{"--issuer is required: the provider of " + address + " is none of those known"};
    if (!profile->HasOAuth2())
        throw UsageError{std::string(profile->name) + " has no OAuth 2.0 sign-in for mail that an app may register for: log "
                         "in with " + (profile->logins.appPassword ? "an app password" : "the password") +
                         " (TESSALINE_PASSWORD or --password-file)"};
    std::cerr << "tessaline: note: " << profile->name << " signs in at " << profile->oauth2.issuer << "\n";
    return std::string(profile->oauth2.issuer);
}

int OAuth2Login(const Arguments& args, const std::string& address) {
    const std::string issuer = IssuerFor(args, address);
    const std::string mailScope = args.Has("--scope") ? args.Value("--scope") : oauth2::MailScopeOf(issuer);
    oauth2::SignIn signIn{{issuer, args.Required("--client-id"), address},
                          oauth2::ScopeFor(mailScope, issuer),
                          args.Value("--cafile"),
                          args.Value("--client-secret")};
    const tessaline::discovery::ProviderProfile* profile = tessaline::discovery::FindProviderByIssuer(issuer);
    if (profile && profile->oauth2.clientSecret && signIn.clientSecret.empty())
        std::cerr << "tessaline: note: " << profile->name << " gives a desktop app a client secret with its client id, "
                  << "and may refuse the sign-in without it: add --client-secret\n";
    if (!signIn.caFile.empty()) signIn.caFile = std::filesystem::absolute(signIn.caFile).string();
    const std::string flow = args.Has("--flow") ? args.Value("--flow") : "browser";
    if (flow != "browser" && flow != "device") throw UsageError{"--flow wants browser or device, not \"" + flow + "\""};
    const std::chrono::seconds limit = TimeoutArgument(args, std::chrono::seconds(300));
    oauth2::LoginOptions login;
    login.flow = flow == "device" ? oauth2::Flow::device : oauth2::Flow::browser;
    login.device.longest = limit;
    login.device.prompt = [](const oauth2::DeviceCode& code) {
        std::cerr << "To sign in, open " << code.verificationUri << " and enter the code " << code.userCode << "\n";
        if (!code.verificationUriComplete.empty())
            std::cerr << "or open " << code.verificationUriComplete << "\n";
        std::cerr << "Waiting for the approval (" << code.expiresIn.count() << " s at most)...\n" << std::flush;
    };
    login.browser.wait = limit;
    login.browser.tell = [](const std::string& text) { std::cerr << text << "\n" << std::flush; };
    oauth2::TokenStore store = oauth2::TokenStore::ForUser();
    const oauth2::Connection connection{signIn.caFile, std::min(limit, std::chrono::seconds(30))};
    const oauth2::Kept where = oauth2::Login(signIn, login, store, connection);
    WarnWhereKept(where, store, signIn.account);
    std::cout << "signed in: " << address << " at " << signIn.account.issuer << "; the refresh token is kept "
              << (where == oauth2::Kept::keyring ? "in the keyring" : "in " + store.FileFor(signIn.account).string()) << "\n";
    return kOk;
}

int OAuth2Logout(const Arguments& args, const std::string& address) {
    oauth2::TokenStore store = oauth2::TokenStore::ForUser();
    const oauth2::SignIn signIn = KeptSignIn(args, address, store);
    const oauth2::Logout done = oauth2::SignOut(signIn, store, {signIn.caFile, TimeoutArgument(args, std::chrono::seconds(30))});
    if (!done.revocation.empty())
        std::cerr << "tessaline: note: the server did not revoke the refresh token: " << done.revocation << "\n";
    std::cout << (done.removed ? "signed out: " : "nothing was kept for ") << address << " at " << signIn.account.issuer << "\n";
    return kOk;
}

int OAuth2(int argc, char** argv) {
    const std::string action = argc > 2 ? argv[2] : "";
    if (action != "login" && action != "logout") throw UsageError{"oauth2 wants login or logout"};
    const Arguments args(argc, argv, {}, {"--address", "--from", "--issuer", "--client-id", "--client-secret", "--scope", "--flow", "--cafile", "--timeout"}, 3);
    if (args.Has("--address") && args.Has("--from") && args.Value("--address") != args.Value("--from"))
        throw UsageError{"--address and --from name two addresses: give one"};
    const std::string address = AddressArgument(args, args.Has("--from") ? "--from" : "--address");
    return action == "login" ? OAuth2Login(args, address) : OAuth2Logout(args, address);
}

// A log-in that the control would refuse to send in the clear, refused here first: before a
// password is asked for, and as the usage error it is rather than a refusal by the server.
void RequireTlsForLogin(const Arguments& args, bool login, tessaline::Security security, const std::string& what) {
    if (!login || security != tessaline::Security::none || args.Has("--insecure-auth-without-tls")) return;
    throw UsageError{what + " only over TLS: add --starttls or --tls (or, on a network you trust, "
                            "--insecure-auth-without-tls)"};
}

Status StatusOf(const oauth2::Failure& failure) {
    switch (failure.kind()) {
    case oauth2::Failure::Kind::refused: return kRefused;
    case oauth2::Failure::Kind::network: return kNetwork;
    case oauth2::Failure::Kind::usage: return kUsage;
    case oauth2::Failure::Kind::failed: return kFailed;
    }
    return kFailed;
}

// --smtp-login: which password mechanisms a send may use (an OAuth 2.0 log-in decides apart).
tessaline::SmtpLogin SmtpLoginOf(const Arguments& args) {
    const std::string login = args.Has("--smtp-login") ? args.Value("--smtp-login") : "password";
    if (login == "scram") return tessaline::SmtpLogin::scram;
    if (login == "auto") return tessaline::SmtpLogin::automatic;
    if (login != "password") throw UsageError{"--smtp-login wants password, scram or auto, not \"" + login + "\""};
    return tessaline::SmtpLogin::password;
}

int Send(const Arguments& args) {
    RefuseRepeated(args, {"--from", "--subject", "--text", "--from-name", "--smtp-user", "--smtp-server", "--in-reply-to",
                          "--helo-name", "--dsn-notify", "--dsn-ret", "--smtp-login"});
    tessaline::Options options = CommonOptions(args);
    ComposeOptions(args, options);
    EnvelopeOptions(args, options);
    options.smtpSecurity = SecurityOf(args);
    ChooseServer(args, "--smtp-server", options.smtpServer, options.smtpPort);
    options.insecureAllowAuthWithoutTls = args.Has("--insecure-auth-without-tls");
    options.chunking = args.Has("--no-chunking") ? tessaline::Chunking::off : tessaline::Chunking::automatic;
    if (args.Has("--smtp-user")) options.smtpUser = args.Required("--smtp-user");
    options.smtpLogin = SmtpLoginOf(args);
    const std::string from = AddressArgument(args, "--from");
    // The whole command line is checked before anything is asked for (a password) or looked up.
    // The first --to; the others are in the options.
    if (args.All("--to").empty() || args.All("--to").front().empty()) throw UsageError{"--to is required"};
    const std::string to = Addresses(args, "--to").front();
    if (!args.Has("--subject")) throw UsageError{"--subject is required"};
    const std::optional<Found> found = UseDiscovery(args, from, "--smtp-server", true, options);
    const bool oauth2 = args.Has("--oauth2-token-command") || args.Has("--oauth2");
    std::shared_ptr<oauth2::AccessTokens> tokens;
    RequireTlsForLogin(args, oauth2, options.smtpSecurity, "an OAuth 2.0 log-in sends the token");
    RequireTlsForLogin(args, options.smtpUser.has_value(), options.smtpSecurity, "--smtp-user sends the password");
    // A plain conversation authenticates only with --insecure-auth-without-tls; without it no
    // secret goes in the clear.
    const bool logsIn = oauth2 || options.smtpUser || args.Has("--password-file") || std::getenv("TESSALINE_PASSWORD");
    if (logsIn) {
        const bool implicitTls = options.smtpSecurity == tessaline::Security::implicit_tls;
        const std::string host = options.smtpServer.empty() ? "mail." + from.substr(from.find('@') + 1) : options.smtpServer;
        RefuseSecretsAtRisk(args, found, host, options.smtpPort != 0 ? options.smtpPort : implicitTls ? 465 : 25,
                            options.smtpSecurity == tessaline::Security::none && options.insecureAllowAuthWithoutTls,
                            oauth2 ? "the OAuth 2.0 token" : "the password", "--smtp-server");
    }
    if (oauth2) {
        options.smtpLogin = tessaline::SmtpLogin::oauth2;
        tokens = UseOAuth2(args, options.smtpUser.value_or(from), options);
    }
    // A password only where authentication is asked for, or one is given.
    std::optional<std::string> password;
    if ((options.smtpUser && !oauth2) || args.Has("--password-file") || std::getenv("TESSALINE_PASSWORD"))
        password = Password(args, options.smtpUser.value_or(from));
    tessaline::Qorvane ctl(options);
    if (password) ctl.LocalPassword = *password;
    ctl.LocalEmailAddress = from;
    ctl.RemoteEmailAddress = to;
    ctl.sendSubject = args.Value("--subject");
    if (args.Has("--text")) {
        ctl.sendMessage = args.Value("--text");
    } else {
        if (isatty(STDIN_FILENO))
            std::cerr << "Type the message; end it with Ctrl-D at the start of a line.\n";
        ctl.sendMessage.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    auto sendOnce = [&ctl] {
        ctl.SendMail();
        // On the outcome: after a warning (an empty address) FlgBusy stays true.
        while (ctl.LastSendOutcome().state == tessaline::SendOutcome::State::in_progress)
            tessaline::ProcessPendingEvents(100ms);
    };
    sendOnce();
    const bool retried = DropRefusedToken(tokens, ctl.LastSendOutcome().code, ctl.LastSendOutcome().message);
    if (retried) {
        // The refused conversation still says QUIT; the next may start once it has ended (the
        // control's time-outs bound that).
        while (ctl.FlgBusy) tessaline::ProcessPendingEvents(100ms);
        sendOnce();
    }

    const tessaline::SendOutcome& outcome = ctl.LastSendOutcome();
    for (const std::string& note : outcome.notes) std::cerr << "tessaline: note: " << note << "\n";
    if (outcome.Sent()) {
        std::cout << "sent: " << outcome.message << "\n";
        if (!outcome.messageId.empty()) std::cout << "message-id: <" << outcome.messageId << ">\n";
        return kOk;
    }
    std::cerr << "tessaline: not sent: " << outcome.message << "\n";
    NoteSecondRefusal(retried, outcome.code, outcome.message);
    const bool implicitTls = options.smtpSecurity == tessaline::Security::implicit_tls;
    PrintHints(args, Dialled(options.smtpServer, from, options.smtpPort != 0 ? options.smtpPort : implicitTls ? 465 : 25), outcome.message,
               outcome.serverReply, "--smtp-server");
    return StatusOf(outcome.code);
}

// The terminal whose echo is off while a password is typed, and its settings before: a signal
// that ends the program meanwhile (Ctrl-C) must not leave the user's shell without echo.
volatile sig_atomic_t gQuietTerminal = -1;
termios gTerminalBefore{};

extern "C" void RestoreTerminalAndEnd(int signal) {
    if (gQuietTerminal >= 0) tcsetattr(gQuietTerminal, TCSANOW, &gTerminalBefore);
    raise(signal);  // the handler was reset on entry: the signal now ends the program as it would have
}

// Restores the echo where a signal ends the program while it is off; the handlers before come
// back when the password has been read.
class EchoGuard {
public:
    EchoGuard(int fd, const termios& before) {
        gTerminalBefore = before;
        gQuietTerminal = fd;
        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalAndEnd;
        restore.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &restore, &previous_[i]);
    }
    ~EchoGuard() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
        gQuietTerminal = -1;
    }
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    struct sigaction previous_[std::size(kSignals)] {};
};

std::string PasswordFromTerminal(const std::string& address) {
    return SecretFromTerminal("Password for " + address + ": ", "no password: give --password-file or set TESSALINE_PASSWORD");
}

// Asks on the terminal, without echo; `missing` is the usage error where there is no terminal.
std::string SecretFromTerminal(const std::string& prompt, const std::string& missing) {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) throw UsageError{missing};
    std::fprintf(tty, "%s", prompt.c_str());
    std::fflush(tty);
    termios saved{};
    int fd = fileno(tty);
    bool quiet = tcgetattr(fd, &saved) == 0;
    std::optional<EchoGuard> guard;
    if (quiet) {
        guard.emplace(fd, saved);
        termios silent = saved;
        silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(fd, TCSAFLUSH, &silent);
    }
    std::string password;
    for (int c; (c = std::fgetc(tty)) != EOF && c != '\n';) password += static_cast<char>(c);
    if (quiet) tcsetattr(fd, TCSAFLUSH, &saved);
    guard.reset();
    std::fprintf(tty, "\n");
    std::fclose(tty);
    return password;
}

std::string Password(const Arguments& args, const std::string& address) {
    if (args.Has("--password-file")) {
        const std::string name = args.Value("--password-file");
        std::ifstream file(name);
        if (!file) throw UsageError{"cannot read the password file " + name};
        struct stat status {};
        if (stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            std::cerr << "tessaline: warning: others can read the password file " << name << " (chmod 600 " << name
                      << ")\n";
        std::string password;
        // A folder opens but does not read: that is no empty password.
        if (!std::getline(file, password) && file.bad()) throw UsageError{"cannot read the password file " + name};
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return password;
    }
    if (const char* fromEnvironment = std::getenv("TESSALINE_PASSWORD")) return fromEnvironment;
    if (auto fromAccount = tessaline::accounts::AccountPassword(TimeoutArgument(args, std::chrono::seconds(60))))
        return *fromAccount;
    return PasswordFromTerminal(address);
}

// ---- Showing a message -----------------------------------------------------------------------

// The moment in the reader's own zone, as mail programs write dates.
std::string LocalDate(std::chrono::sys_seconds when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "";
    char text[64];
    return std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local) ? text : "";
}

// RFC 3339 in the sender's zone: 2024-05-01T09:30:00+02:00.
std::string Rfc3339(const tessaline::MessageDate& date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date.time + date.zoneOffset);
    std::tm wall{};
    if (gmtime_r(&seconds, &wall) == nullptr) return "";
    char text[64];
    if (!std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &wall)) return "";
    // Zone offsets lie within a day either way.
    const int minutes = static_cast<int>(std::clamp<long long>(date.zoneOffset.count(), -1439, 1439));
    const int absolute = minutes < 0 ? -minutes : minutes;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
    return std::string(text) + zone;
}

std::string Shown(const tessaline::Mailbox& mailbox) {
    if (mailbox.name.empty()) return mailbox.address;
    return mailbox.name + " <" + mailbox.address + ">";
}

// Everything here comes from the sender: shown with its control characters made visible.
void PrintView(const tessaline::MessageView& view, tessaline::Integer n) {
    using tessaline::hosts::ForTerminal;
    using tessaline::hosts::Shown::field;
    std::string to;
    for (const auto& mailbox : view.to) to += (to.empty() ? "" : ", ") + Shown(mailbox);
    const std::string date = view.date ? LocalDate(view.date->time) : view.dateText;
    const std::string text = ForTerminal(view.text, tessaline::hosts::Shown::text);
    std::cout << "Message " << n << "\nDate: " << ForTerminal(date, field) << "\nFrom: " << ForTerminal(Shown(view.from), field)
              << "\nTo: " << ForTerminal(to, field) << "\nSubject: " << ForTerminal(view.subject, field) << "\n\n" << text;
    if (!text.empty() && text.back() != '\n') std::cout << "\n";
    for (const auto& file : view.attachments)
        std::cout << "Attachment: " << (file.fileName.empty() ? "(no name)" : ForTerminal(file.fileName, field)) << " ("
                  << ForTerminal(file.contentType, field) << ", " << file.Size() << " bytes)\n";
}

// A line of the list: the table's raw fields, made safe to show.
void PrintListLine(int n, const tessaline::Qorvane& ctl) {
    using tessaline::hosts::ForTerminal;
    using tessaline::hosts::Shown::field;
    std::cout << n << "\t" << ForTerminal(ctl.recDate, field) << "\t" << ForTerminal(ctl.recFrom, field) << "\t"
              << ForTerminal(ctl.recSubject, field) << "\n";
}

std::string Hex(const unsigned char* digest, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// The SHA-256 of each attachment of message, in the order of the view's attachments: their
// bytes are read from the message a piece at a time, and only the digest is kept.
std::vector<std::string> AttachmentSha256s(std::string_view message) {
    std::vector<std::string> digests;
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    bool hashing = false;
    tessaline::AttachmentSink sink;
    sink.begin = [&](std::size_t, const tessaline::Attachment&) {
        hashing = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    };
    sink.piece = [&](std::string_view piece) { hashing = hashing && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1; };
    sink.end = [&](std::size_t, std::size_t) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        hashing = hashing && EVP_DigestFinal_ex(context.get(), digest, &length) == 1;
        digests.push_back(hashing ? Hex(digest, length) : "");
    };
    tessaline::MessageView::ReadAttachments(message, sink);
    return digests;
}

nlohmann::json MailboxJson(const tessaline::Mailbox& mailbox) {
    return {{"name", mailbox.name}, {"address", mailbox.address}};
}

// One line of JSON; the view's strings are UTF-8, and anything else would be replaced.
// uid: the server's unique id where the retrieval asked for ids (--new), null otherwise.
// sha256: the digest of each attachment (AttachmentSha256s).
std::string ViewJson(const tessaline::MessageView& view, tessaline::Integer n, const std::string* uid,
                     const std::vector<std::string>& sha256) {
    nlohmann::json to = nlohmann::json::array(), files = nlohmann::json::array();
    for (const auto& mailbox : view.to) to.push_back(MailboxJson(mailbox));
    for (std::size_t i = 0; i < view.attachments.size(); ++i) {
        const tessaline::Attachment& file = view.attachments[i];
        files.push_back({{"filename", file.fileName}, {"contentType", file.contentType}, {"size", file.Size()},
                         {"sha256", i < sha256.size() ? sha256[i] : ""}});
    }
    const nlohmann::json object = {
        {"number", n},
        {"uid", uid ? nlohmann::json(*uid) : nlohmann::json(nullptr)},
        {"date", view.date ? nlohmann::json(Rfc3339(*view.date)) : nlohmann::json(nullptr)},
        {"from", MailboxJson(view.from)},
        {"to", to},
        {"subject", view.subject},
        {"text", view.text},
        {"attachments", files},
    };
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A file name from a message, safe to create in a folder: no path separators or control
// characters (each becomes "_"), no leading dot (no hidden file, no ".."), not empty.
std::string SafeFileName(const std::string& name) {
    std::string safe;
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name[at]);
        // A right-to-left override would show "\u202etxt.exe" as "exe.txt".
        if (tessaline::hosts::IsBidiControlAt(name, at)) {
            safe += '_';
            at += 2;
        } else {
            safe += (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
        }
    }
    safe.erase(0, safe.find_first_not_of(". "));
    constexpr std::size_t kLongest = 200;  // room for " (2)" within the 255 bytes of a name
    if (safe.size() > kLongest) {
        std::size_t cut = kLongest;
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        safe.resize(cut);
    }
    return safe.empty() ? "attachment" : safe;
}

// A new file in dir, written a piece at a time: name, else "name (2).ext", "name (3).ext" and so
// on; O_EXCL makes sure that no file there is ever overwritten. A file not finished (a write
// failed, or the reading of the attachment ended early) is removed: part of a file is no
// attachment.
class NewFile {
public:
    NewFile(const std::string& dir, const std::string& name) {
        const std::size_t dot = name.rfind('.');
        const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        constexpr int kTries = 1000;
        for (int copy = 1; copy <= kTries; ++copy) {
            path_ = dir + "/" + (copy == 1 ? name : stem + " (" + std::to_string(copy) + ")" + extension);
            fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd_ < 0 && errno == EEXIST) continue;
            if (fd_ < 0) throw LocalFailure{"cannot create " + path_ + ": " + std::strerror(errno)};
            return;
        }
        throw LocalFailure{"cannot save " + name + " in " + dir + ": " + std::to_string(kTries) + " files of that name are there"};
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (fd_ < 0) return;
        close(fd_);
        unlink(path_.c_str());
    }

    void Write(std::string_view bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
            if (n <= 0) throw LocalFailure{"cannot write " + path_ + ": " + std::strerror(errno)};
            written += static_cast<std::size_t>(n);
        }
    }
    // The path written.
    std::string Finish() {
        const int fd = std::exchange(fd_, -1);
        if (close(fd) != 0) {
            const std::string why = std::strerror(errno);
            unlink(path_.c_str());
            throw LocalFailure{"cannot write " + path_ + ": " + why};
        }
        return path_;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The folder of --save-attachments, checked before any mail is fetched: with --delete the
// messages are gone from the server by the time their files are written.
void CheckSaveFolder(const std::string& dir) {
    if (dir.empty()) throw UsageError{"--save-attachments wants a folder"};
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) throw UsageError{"--save-attachments: there is no folder " + dir};
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        throw UsageError{"--save-attachments: cannot write into " + dir + ": " + std::strerror(errno)};
}

tessaline::Pipelining PipeliningOf(const Arguments& args) {
    if (!args.Has("--pipelining")) return args.Has("--no-pipelining") ? tessaline::Pipelining::off : tessaline::Pipelining::automatic;
    const std::string mode = args.Value("--pipelining");
    if (args.Has("--no-pipelining") && mode != "off") throw UsageError{"--no-pipelining and --pipelining " + mode + " disagree"};
    if (mode == "off") return tessaline::Pipelining::off;
    if (mode == "auto") return tessaline::Pipelining::automatic;
    if (mode == "on") return tessaline::Pipelining::on;
    throw UsageError{"--pipelining wants off, auto or on, not \"" + mode + "\""};
}

// What get prints of the messages, from the command line.
struct Printing {
    tessaline::Integer show = 0;  // --show N; 0: every message
    bool printed = false;         // --show, --all, --raw or --json: messages are printed, not listed
    bool raw = false;
    bool json = false;
    std::string saveDir;          // --save-attachments
};

// The view of a message as the CLI shows it: the attachments' names, types and sizes without
// their bytes, and no copy of the message, which the caller holds. The bytes are read from the
// message again, one attachment at a time, where they are wanted (--json, --save-attachments).
// A text is shown up to 16 MB (more than any person reads in a terminal), so that a message of
// one huge text takes no more memory than one of a huge file.
constexpr std::size_t kMostTextShown = 16 << 20;

tessaline::MessageView ViewToShow(std::string_view message) {
    tessaline::ViewOptions light;
    light.attachmentBytes = false;
    light.keepRaw = false;
    light.mostTextBytes = kMostTextShown;
    return tessaline::MessageView::Parse(message, light);
}

// Says on standard error that message n's text was cut to kMostTextShown: the view's problem
// that says so begins with these words.
void NoteCutText(const tessaline::MessageView& view, tessaline::Integer n) {
    for (const std::string& problem : view.problems)
        if (problem.starts_with("the text is longer than ")) std::cerr << "tessaline: message " << n << ": " << problem << "\n";
}

// Message n as the command line asks: as the server holds it, as JSON, or as a mail program
// shows it.
void PrintMessage(std::string_view message, tessaline::Integer n, const std::string* uid, const Printing& p) {
    if (p.raw) {
        if (p.show == 0) std::cout << "==> message " << n << " <==\n";
        std::cout << message;
        return;
    }
    const tessaline::MessageView view = ViewToShow(message);
    if (p.json) {
        const std::vector<std::string> sha256 = view.attachments.empty() ? std::vector<std::string>{} : AttachmentSha256s(message);
        std::cout << ViewJson(view, n, uid, sha256) << "\n";
    } else {
        PrintView(view, n);
    }
    NoteCutText(view, n);
}

// The attachments of message saved in dir, each written out as it is read and closed before
// the next. Throws LocalFailure where one cannot be saved.
void SaveAttachments(std::string_view message, const std::string& dir, std::ostream& notes) {
    std::optional<NewFile> file;
    tessaline::AttachmentSink sink;
    sink.begin = [&](std::size_t, const tessaline::Attachment& attachment) { file.emplace(dir, SafeFileName(attachment.fileName)); };
    sink.piece = [&](std::string_view piece) { file->Write(piece); };
    sink.end = [&](std::size_t, std::size_t) {
        notes << "saved: " << tessaline::hosts::ForTerminal(file->Finish(), tessaline::hosts::Shown::field) << "\n";
        file.reset();
    };
    tessaline::MessageView::ReadAttachments(message, sink);
}

// A retrieval that keeps or prints its mail one message at a time, so that only the message in
// flight is held: each message is stored, or written out in full and flushed, before its DELE may
// go out. Where it may be deleted (a store, or --delete), it is recorded in the account's state
// once it is kept, so that a run ended early has the next one delete it rather than fetch it
// again. What is neither stored nor written out is left on the server.
struct Keeping {
    const Printing& printing;
    std::optional<tessaline::hosts::MailStore> store;
    tessaline::hosts::AccountState* state = nullptr;
    bool records = false;  // kept means deletable: recorded as stored
    std::ostream& notes;
    std::set<std::string> seen;         // the ids of the messages shown or stored
    std::vector<std::string> leftOver;  // the messages that should have been kept and were not

    tessaline::DeliveryResult operator()(const tessaline::IncomingMessage& message) {
        const bool selected = printing.show == 0 || message.row == printing.show;
        const auto row = static_cast<tessaline::Integer>(message.row);
        const std::string uid(message.uid);
        tessaline::DeliveryResult kept{false, "not shown (--show " + std::to_string(printing.show) + ")"};
        if (store) kept = store->target(message);
        if (selected && (printing.printed || !printing.saveDir.empty())) {
            const std::string problem = Present(message, row, uid);
            if (!store) kept = problem.empty() ? tessaline::DeliveryResult{true, "written out"} : tessaline::DeliveryResult{false, problem};
            else if (!problem.empty()) std::cerr << "tessaline: message " << row << ": " << problem << "\n";
        }
        if (kept.delivered && records && state && !uid.empty()) {
            if (const std::string failure = state->RecordStored(uid); !failure.empty())
                kept = {false, "kept in " + kept.detail + ", but " + failure + " (it stays on the server)"};
        }
        if (kept.delivered) seen.insert(uid);
        else if (selected || store) leftOver.push_back("message " + std::to_string(message.number) + ": " + kept.detail);
        return kept;
    }

    // Everything kept so far made durable: the store's own step, then the records of it. Before
    // the first DELE (the control calls it) and before the state is written.
    std::string Sync() {
        if (store)
            if (std::string failure = store->target.Sync(); !failure.empty()) return failure;
        return state ? state->SyncJournal() : "";
    }

    // The message printed and its attachments saved, with standard output flushed: "" when all
    // of it went out, otherwise what did not.
    std::string Present(const tessaline::IncomingMessage& message, tessaline::Integer row, const std::string& uid) {
        try {
            if (printing.printed) PrintMessage(message.text, row, uid.empty() ? nullptr : &uid, printing);
            if (!std::cout.flush()) return "it could not be written to standard output";
            if (!printing.saveDir.empty()) SaveAttachments(message.text, printing.saveDir, notes);
        } catch (const LocalFailure& e) {
            return e.message;
        }
        return "";
    }
};

int Get(const Arguments& args) {
    RefuseRepeated(args, {"--address", "--from", "--show", "--pop3-server", "--save-attachments", "--maildir", "--mbox", "--mda"});
    if (args.Has("--address") && args.Has("--from") && args.Value("--address") != args.Value("--from"))
        throw UsageError{"--address and --from name two addresses: give one"};
    const std::string address = args.Has("--from") ? args.Required("--from") : args.Required("--address");
    int modes = args.Has("--list") + args.Has("--show") + args.Has("--all");
    if (modes > 1) throw UsageError{"choose one of --list, --show N and --all"};
    Printing printing;
    printing.raw = args.Has("--raw");
    printing.json = args.Has("--json");
    if (printing.raw && printing.json) throw UsageError{"choose one of --raw and --json"};
    if ((printing.raw || printing.json) && args.Has("--list")) throw UsageError{"--list prints the table; --raw and --json print messages"};
    if (args.Has("--save-attachments")) CheckSaveFolder(args.Value("--save-attachments"));
    printing.saveDir = args.Value("--save-attachments");
    tessaline::Integer& show = printing.show;
    if (args.Has("--show")) {
        std::string text = args.Value("--show");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), show);
        if (ec != std::errc() || end != text.data() + text.size() || show < 1)
            throw UsageError{"--show wants a message number from 1, not \"" + text + "\""};
    }
    printing.printed = show > 0 || args.Has("--all") || printing.raw || printing.json;

    std::optional<tessaline::hosts::MailStore> store;
    std::optional<std::chrono::seconds> keepFor;
    std::optional<std::uint64_t> maxSize;
    try {
        const std::chrono::milliseconds agentLimit = TimeoutArgument(args, std::chrono::seconds(60));
        store = tessaline::hosts::StoreOf(args.Value("--maildir"), args.Value("--mbox"), args.Value("--mda"), agentLimit);
        if (args.Has("--keep-days")) keepFor = tessaline::hosts::KeepDays(args.Value("--keep-days"));
        if (args.Has("--max-size")) maxSize = tessaline::hosts::MaxSize(args.Value("--max-size"));
    } catch (const std::invalid_argument& e) {
        throw UsageError{e.what()};
    }
    const bool deletes = args.Has("--delete");
    if (deletes && !store && !printing.printed)
        throw UsageError{"--delete with the list would delete mail that is kept nowhere: keep it with --maildir DIR, "
                         "--mbox FILE or --mda COMMAND, or print it with --all, --show N, --raw or --json"};
    if (keepFor && !store) throw UsageError{"--keep-days deletes mail once it has been kept for some days: give --maildir DIR, --mbox FILE or --mda COMMAND"};
    if (keepFor && deletes) throw UsageError{"choose one of --delete (now) and --keep-days N (after N days)"};

    tessaline::Options options = CommonOptions(args);
    options.pop3Security = SecurityOf(args);
    ChooseServer(args, "--pop3-server", options.pop3Server, options.pop3Port);
    const std::optional<Found> found = UseDiscovery(args, address, "--pop3-server", false, options);
    if (args.Has("--pop3-user")) options.pop3User = args.Required("--pop3-user");
    options.pipelining = PipeliningOf(args);
    options.retrieval = args.Has("--top") ? tessaline::MessageRetrieval::top : tessaline::MessageRetrieval::retr;
    options.insecureAllowAuthWithoutTls = args.Has("--insecure-auth-without-tls");
    options.maxMessageSize = maxSize;
    const std::string login = args.Has("--pop3-login") ? args.Value("--pop3-login")
                              : args.Has("--oauth2-token-command") || args.Has("--oauth2") ? "oauth2" : "user";
    if (login == "plain") options.pop3Login = tessaline::Pop3Login::plain;
    else if (login == "scram") options.pop3Login = tessaline::Pop3Login::scram;
    else if (login == "auto") options.pop3Login = tessaline::Pop3Login::automatic;
    else if (login == "oauth2") options.pop3Login = tessaline::Pop3Login::oauth2;
    else if (login != "user") throw UsageError{"--pop3-login wants user, plain, scram, auto or oauth2, not \"" + login + "\""};
    RequireTlsForLogin(args, options.pop3Login != tessaline::Pop3Login::user, options.pop3Security,
                       login == "oauth2"  ? "an OAuth 2.0 log-in sends the token"
                       : login == "plain" ? "--pop3-login plain sends the password"
                                          : "--pop3-login " + login + " logs in with the password");
    std::shared_ptr<oauth2::AccessTokens> tokens;
    if (options.pop3Login == tessaline::Pop3Login::oauth2) tokens = UseOAuth2(args, address, options);

    // A store fetches only new mail, as mail kept is not to be kept twice; --new says so alone.
    std::optional<tessaline::hosts::AccountState> state;
    const bool onlyNew = args.Has("--new") || store;
    if (onlyNew) {
        const std::filesystem::path folder = tessaline::hosts::StateFolder();
        if (folder.empty()) throw UsageError{"--new needs XDG_STATE_HOME or HOME to keep the ids of the messages seen"};
        try {
            state.emplace(tessaline::hosts::AccountState::Open(
                folder, tessaline::hosts::Pop3User(options, address), tessaline::hosts::Pop3Host(options, address),
                TimeoutArgument(args, std::chrono::seconds(60)),
                tessaline::hosts::LegacySeenIds(options, address)));
        } catch (const std::runtime_error& e) {
            std::cerr << "tessaline: " << e.what() << "\n";
            return kFailed;
        }
        options.knownUids = state->KnownIds();
        // Mail stored before and still on the server: what --delete and --keep-days let go.
        if (store) options.expiredUids = state->Expired(deletes, keepFor);
    }

    // With --raw and --json standard output holds the messages alone; what else is said goes to
    // standard error.
    std::ostream& notes = printing.raw || printing.json ? std::cerr : std::cout;
    // Printed messages and saved attachments go out one by one as they come too, rather than
    // after the whole mailbox has been held: only the bare list needs the table.
    const bool keeps = store || deletes || printing.printed || !printing.saveDir.empty();
    Keeping keeping{printing, store, state ? &*state : nullptr, store || deletes, notes, {}, {}};
    if (keeps) options.deliver = tessaline::DeliveryTarget(std::ref(keeping), [&keeping] { return keeping.Sync(); });

    const bool progressLine = isatty(STDERR_FILENO) && !args.Has("--trace");
    // FlgDelete counts as it stands when the last message arrives: once the count is known, a
    // --show beyond it takes the deletion back, so that a mistyped number deletes nothing.
    tessaline::Qorvane* control = nullptr;
    options.progress = [&control, show, progressLine](const tessaline::Progress& p) {
        if (show > p.messages && control) control->FlgDelete = false;
        if (progressLine)
            std::cerr << "\rmessage " << p.message << " of " << p.messages << ", " << p.bytes / 1024 << " KB   "
                      << std::flush;
    };
    tessaline::Qorvane ctl(options);
    control = &ctl;
    ctl.LocalEmailAddress = address;
    // After the options have passed the control's own checks, before a password is asked for;
    // an address without "@" names no server, and GetMail says so.
    if (address.find('@') != std::string::npos) {
        const bool implicitTls = options.pop3Security == tessaline::Security::implicit_tls;
        const std::string host = options.pop3Server.empty() ? "mail." + address.substr(address.find('@') + 1) : options.pop3Server;
        RefuseSecretsAtRisk(args, found, host, options.pop3Port != 0 ? options.pop3Port : implicitTls ? 995 : 110,
                            options.pop3Security == tessaline::Security::none,
                            options.pop3Login == tessaline::Pop3Login::oauth2 ? "the OAuth 2.0 token" : "the password",
                            "--pop3-server");
    }
    if (options.pop3Login != tessaline::Pop3Login::oauth2) ctl.LocalPassword = Password(args, address);
    ctl.FlgDelete = deletes;
    // A token refused as invalid gets one more try with a fresh one (DropRefusedToken).
    for (bool retried = false;; retried = true) try {
        ctl.GetMail();
        break;
    } catch (const tessaline::Error& e) {
        if (progressLine) std::cerr << "\n";
        if (!retried && DropRefusedToken(tokens, e.code(), e.what())) continue;
        std::cerr << "tessaline: " << e.what() << "\n";
        NoteSecondRefusal(retried, e.code(), e.what());
        // What was kept before the failure is remembered, so that it is not fetched again.
        if (state && keeping.Sync().empty()) state->Finish(ctl.LastRetrievalOutcome(), keeping.seen);
        const bool implicitTls = options.pop3Security == tessaline::Security::implicit_tls;
        if (address.find('@') != std::string::npos)
            PrintHints(args, Dialled(options.pop3Server, address, options.pop3Port != 0 ? options.pop3Port : implicitTls ? 995 : 110), e.what(), "",
                       "--pop3-server");
        return StatusOf(e.code());
    }
    if (progressLine) std::cerr << "\r\033[K" << std::flush;

    const tessaline::RetrievalOutcome& outcome = ctl.LastRetrievalOutcome();
    const bool listed = !printing.printed;
    if (keeps && listed) {
        // The table holds the headers of the messages kept: enough for the list.
        for (int number = 1; number <= ctl.recNumMess; ++number) {
            ctl.SetMessNum(static_cast<tessaline::Integer>(number));
            PrintListLine(number, ctl);
        }
    }
    notes << ctl.recNumMess << (onlyNew ? " new" : "") << (ctl.recNumMess == 1 ? " message" : " messages");
    if (!outcome.skipped.empty()) notes << ", " << outcome.skipped.size() << " seen before";
    notes << "\n";
    if (store) notes << "kept in " << store->description << ": " << std::count_if(outcome.deliveries.begin(), outcome.deliveries.end(), [](const auto& d) { return d.delivered; }) << "\n";
    if (deletes || !outcome.expired.empty()) PrintDeletions(outcome, notes);
    for (const auto& large : outcome.tooLarge)
        notes << "left on the server: " << large.message << ": " << large.size << " bytes, over --max-size\n";
    if (!outcome.sizesUnavailable.empty()) std::cerr << "tessaline: note: no message sizes: " << outcome.sizesUnavailable << "\n";
    std::set<std::string> seen = keeping.seen;
    auto keepSeenIds = [&]() -> int {
        if (!state) return kOk;
        if (!outcome.uidsUnavailable.empty()) {
            std::cerr << "tessaline: note: every message was downloaded: " << outcome.uidsUnavailable << "\n";
            if (store && !deletes)
                std::cerr << "tessaline: note: without ids nothing tells a message stored before from a new one: each run "
                             "stores every message again; --delete deletes each once it is stored\n";
        }
        std::string failure = keeping.Sync();
        if (failure.empty()) failure = state->Finish(outcome, seen);
        if (failure.empty()) return kOk;
        std::cerr << "tessaline: cannot keep the ids of the messages seen in " << state->File().string() << ": " << failure
                  << "\n";
        return kFailed;
    };
    if (show > ctl.recNumMess) {
        std::cerr << "tessaline: there is no message " << show << "\n";
        keepSeenIds();
        return kFailed;
    }
    if (keeps) {
        // Printed only, nothing was to be deleted: what did not arrive is just not seen.
        if (keeping.records) {
            for (const std::string& left : keeping.leftOver) std::cerr << "tessaline: not kept, left on the server: " << left << "\n";
        } else if (!keeping.leftOver.empty()) {
            // Attachments that could not be saved say why; standard output that failed says it once.
            bool outputFailed = false;
            for (const std::string& left : keeping.leftOver) {
                const bool output = left.find("could not be written to standard output") != std::string::npos;
                if (!output) std::cerr << "tessaline: " << left << "\n";
                outputFailed = outputFailed || output;
            }
            if (outputFailed) std::cerr << "tessaline: the messages could not all be written to standard output\n";
        }
        const int kept = keepSeenIds();
        return keeping.leftOver.empty() ? kept : kFailed;
    }

    // The bare list, from the table.
    // Counted in int: an Integer would wrap past 32,767, the largest mailbox, and never end.
    for (int number = 1; number <= ctl.recNumMess; ++number) {
        const auto n = static_cast<tessaline::Integer>(number);
        ctl.SetMessNum(n);
        PrintListLine(n, ctl);
    }
    // Output that did not arrive (a full disk, a closed pipe) is a failure, and the messages do
    // not count as seen: the next --new brings them again.
    if (!std::cout.flush()) {
        std::cerr << "tessaline: the messages could not all be written to standard output\n";
        return kFailed;
    }
    // The messages listed are seen; one TOP may have cut is not, so that its whole comes later.
    for (std::size_t row = 0; row < outcome.uids.size(); ++row)
        if (row >= outcome.mayBeCut.size() || !outcome.mayBeCut[row]) seen.insert(outcome.uids[row]);
    return keepSeenIds();
}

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
            return Send(Arguments(argc, argv,
                                  {"--trace", "--trace-text", "--tls", "--starttls", "--insecure-skip-verify",
                                   "--insecure-auth-without-tls", "--no-chunking", "--raw", "--discover", "--oauth2",
                                   "--insecure-plain", "--no-proxy", "--smtputf8", "--no-happy-eyeballs"},
                                  {"--from", "--to", "--subject", "--text", "--route", "--proxy", "--timeout", "--cafile",
                                   "--pin", "--client-cert", "--client-key",
                                   "--smtp-user", "--smtp-login", "--password-file", "--smtp-server", "--from-name", "--attach",
                                   "--cc", "--bcc", "--in-reply-to", "--helo-name", "--dsn-notify", "--dsn-ret",
                                   "--oauth2-token-command", "--issuer", "--client-id", "--trust-server"}));
        }
        if (command == "get") {
            if (wantsHelp) return std::cout << kGetHelp, kOk;
            return Get(Arguments(argc, argv,
                                 {"--delete", "--list", "--all", "--trace", "--trace-text", "--no-pipelining", "--tls",
                                  "--starttls", "--insecure-skip-verify", "--new", "--top", "--raw", "--json", "--discover",
                                  "--insecure-auth-without-tls", "--oauth2", "--insecure-plain", "--no-proxy",
                                  "--no-happy-eyeballs"},
                                 {"--address", "--from", "--show", "--password-file", "--route", "--proxy", "--timeout", "--cafile",
                                  "--pin", "--client-cert", "--client-key",
                                  "--pipelining", "--pop3-server", "--pop3-user", "--save-attachments", "--pop3-login",
                                  "--oauth2-token-command", "--issuer", "--client-id", "--maildir", "--mbox", "--mda",
                                  "--keep-days", "--max-size", "--trust-server"}));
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
            return AccountCommand(argc, argv);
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
    } catch (const oauth2::Failure& e) {
        std::cerr << "tessaline: " << e.what() << "\n";
        return StatusOf(e);
    }
}
