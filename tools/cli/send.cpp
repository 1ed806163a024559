// tessaline send (send.hpp).

#include "tools/cli/send.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <tessaline/qorvane.hpp>

#include "tools/cli/arguments.hpp"
#include "tools/cli/connection.hpp"
#include "tools/cli/discover.hpp"
#include "tools/cli/oauth2.hpp"
#include "tools/cli/secrets.hpp"

namespace tessaline::cli {

namespace {

using namespace std::chrono_literals;

// A file to attach, whole (a pipe, <(command), is read to its end). A folder is refused by name
// rather than sent empty.
std::string FileContents(const std::string& name) {
    // With the error_code form a name that cannot be examined throws nothing here: it counts as no
    // folder, and opening it below reports the trouble as a UsageError.
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) throw UsageError{"cannot attach " + name + ": it is a folder"};
    std::ifstream file(name, std::ios::binary);
    if (!file) throw UsageError{"cannot read the file to attach, " + name};
    std::string bytes;
    // The last read usually comes up short and sets the fail state although it delivered bytes, so
    // the loop also goes on while gcount is above zero. A file of 100000 bytes arrives as 65536,
    // then 34464; the third read delivers nothing and ends the loop. An empty file ends it at once
    // and gives an empty string.
    char buffer[64 * 1024];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
    // Reaching the end sets eof and fail but not bad. Bad means that reading broke off midway, and
    // then the command stops rather than attach the first part of a file.
    if (file.bad()) throw UsageError{"cannot read the file to attach, " + name};
    return bytes;
}

// Every value of --to, --cc or --bcc, each an address.
std::vector<std::string> Addresses(const Arguments& args, const std::string& name) {
    std::vector<std::string> addresses;
    for (const std::string& address : args.All(name)) {
        // Only the presence of an "@" is tested, nothing else about the address. An empty value
        // has none, so it is refused too; the first bad address ends the command.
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
    // With --to a@x --to b@x --to c@x this keeps b@x and c@x; Send gives a@x to the control
    // itself. The size test also keeps begin() + 1 from stepping past the end when no --to was
    // given, which Send reports later.
    if (to.size() > 1) options.alsoTo.assign(to.begin() + 1, to.end());
    options.cc = Addresses(args, "--cc");
    options.bcc = Addresses(args, "--bcc");
    if (!args.Has("--in-reply-to")) return;
    std::string id = args.Required("--in-reply-to");
    // "<a@b>" becomes "a@b", and an id without brackets stays as it is. The size must exceed 2, so
    // a bare "<>" is not cut down to an empty id.
    if (id.size() > 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    options.inReplyTo = id;
    options.references = {id};
}

// The envelope's options: the name to greet with, delivery status reports, Unicode addresses.
void EnvelopeOptions(const Arguments& args, tessaline::Options& options) {
    options.heloName = args.Value("--helo-name");
    options.internationalAddresses = args.Has("--smtputf8");
    // With neither option given, options.dsn is left untouched, so that asking for no reports
    // stays distinct from a Dsn whose flags are all false.
    if (!args.Has("--dsn-notify") && !args.Has("--dsn-ret")) return;
    tessaline::Options::Dsn dsn;
    std::string notify = args.Value("--dsn-notify");
    // Splits at commas. For "success,failure" (15 characters) the first comma is at 7, so the word
    // is "success" and start becomes 8; no further comma is found, min turns npos into 15, the
    // word is "failure" and start becomes 16, which ends the loop. Because start may equal the
    // size, a trailing comma yields one last empty word, which is refused as unknown. An empty
    // value, as when only --dsn-ret is given, skips the loop.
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
    // Tested after the whole list is read, so the order of the words makes no difference:
    // "never,delay" and "delay,never" are both refused.
    if (dsn.never && (dsn.success || dsn.failure || dsn.delay))
        throw UsageError{"--dsn-notify never goes alone, without success, failure or delay"};
    const std::string ret = args.Value("--dsn-ret");
    // An empty value passes through this chain and leaves dsn.ret at its default, so --dsn-notify
    // can be used without --dsn-ret.
    if (ret == "hdrs") dsn.ret = tessaline::Options::Dsn::Return::headers;
    else if (ret == "full") dsn.ret = tessaline::Options::Dsn::Return::full;
    else if (!ret.empty()) throw UsageError{"--dsn-ret takes hdrs or full, not \"" + ret + "\""};
    options.dsn = dsn;
}

// An internet message unless --raw; its sender's name and files.
void ComposeOptions(const Arguments& args, tessaline::Options& options) {
    // Must come before the early return for --raw: a raw message has no Cc field of its own, but
    // its envelope still needs the further recipients.
    RecipientOptions(args, options);
    if (args.Has("--raw")) {
        // These options have their effect only in an internet message, so they are refused with
        // --raw instead of being dropped in silence.
        if (args.Has("--from-name") || args.Has("--attach") || args.Has("--in-reply-to"))
            throw UsageError{"--raw sends a Subject line and the text alone: no --from-name, no --attach, no --in-reply-to"};
        return;
    }
    options.internetMessage = true;
    options.fromName = args.Value("--from-name");
    for (const std::string& name : args.All("--attach")) {
        // The recipient sees the last part of the path, not the sender's folders: "docs/a.pdf" has
        // its slash at 4, so the name starts at 5. Without a slash find_last_of gives npos, and
        // npos + 1 wraps to 0, which keeps the whole name.
        const std::string base = name.substr(name.find_last_of('/') + 1);
        // The file is read into memory here, while the options are still being gathered, so one
        // that cannot be read ends the command before Send turns to discovery or a password.
        options.attachments.push_back({base, "", FileContents(name)});
    }
}

// --smtp-login: which password mechanisms a send may use (an OAuth 2.0 log-in decides apart).
tessaline::SmtpLogin SmtpLoginOf(const Arguments& args) {
    // An option given with an empty value is not the same as one left out: it matches none of the
    // words and is refused. With an OAuth 2.0 log-in Send replaces the result, but a wrong word is
    // still reported.
    const std::string login = args.Has("--smtp-login") ? args.Value("--smtp-login") : "password";
    if (login == "scram") return tessaline::SmtpLogin::scram;
    if (login == "auto") return tessaline::SmtpLogin::automatic;
    if (login != "password") throw UsageError{"--smtp-login wants password, scram or auto, not \"" + login + "\""};
    return tessaline::SmtpLogin::password;
}

// Runs one send from the command line to the exit status. The options are gathered and checked
// first, then the server is settled, then the rules for sending secrets are applied, and only then
// is a token or password fetched; keep that order, so that a wrong command line costs no prompt
// and no secret is fetched for a connection that is refused. The control then sends, at most
// twice, and the last outcome decides what is printed and returned. Usage errors leave as
// exceptions, not as a return value.
int Send(const Arguments& args) {
    // These are read as single values. --to, --cc, --bcc and --attach are missing from the list on
    // purpose: they are read with All and may be repeated.
    RefuseRepeated(args, {"--from", "--subject", "--text", "--from-name", "--smtp-user", "--smtp-server", "--in-reply-to",
                          "--helo-name", "--dsn-notify", "--dsn-ret", "--smtp-login"});
    tessaline::Options options = CommonOptions(args);
    ComposeOptions(args, options);
    EnvelopeOptions(args, options);
    options.smtpSecurity = SecurityOf(args);
    // A port left at 0 means that none was chosen; the code below then takes 465 for TLS from the
    // first byte and 25 otherwise, STARTTLS included.
    ChooseServer(args, "--smtp-server", options.smtpServer, options.smtpPort);
    options.insecureAllowAuthWithoutTls = args.Has("--insecure-auth-without-tls");
    options.chunking = args.Has("--no-chunking") ? tessaline::Chunking::off : tessaline::Chunking::automatic;
    // Left unset without the option, and that matters below: its presence alone asks for a log-in,
    // while the name to log in with falls back to the --from address.
    if (args.Has("--smtp-user")) options.smtpUser = args.Required("--smtp-user");
    options.smtpLogin = SmtpLoginOf(args);
    const std::string from = AddressArgument(args, "--from");
    // The whole command line is checked before anything is asked for (a password) or looked up.
    // The first --to; the others are in the options.
    if (args.All("--to").empty() || args.All("--to").front().empty()) throw UsageError{"--to is required"};
    // The list was just found not to be empty, and Addresses either returns an entry for each --to
    // or throws, so front() has something to return.
    const std::string to = Addresses(args, "--to").front();
    if (!args.Has("--subject")) throw UsageError{"--subject is required"};
    const std::optional<Found> found = UseDiscovery(args, from, "--smtp-server", true, options);
    const bool oauth2 = args.Has("--oauth2-token-command") || args.Has("--oauth2");
    std::shared_ptr<oauth2::AccessTokens> tokens;
    // Both calls come after discovery, which is handed the options, and before any secret is
    // fetched.
    RequireTlsForLogin(args, oauth2, options.smtpSecurity, "an OAuth 2.0 log-in sends the token");
    RequireTlsForLogin(args, options.smtpUser.has_value(), options.smtpSecurity, "--smtp-user sends the password");
    // A plain conversation authenticates only with --insecure-auth-without-tls; without it no
    // secret goes in the clear.
    const bool logsIn = oauth2 || options.smtpUser || args.Has("--password-file") || std::getenv("TESSALINE_PASSWORD");
    // Covers each case in which a token or password is fetched below, a TESSALINE_PASSWORD in the
    // environment without --smtp-user among them. A new source of a password must be added to both
    // conditions, or its secret would skip RefuseSecretsAtRisk.
    if (logsIn) {
        const bool implicitTls = options.smtpSecurity == tessaline::Security::implicit_tls;
        const std::string host = options.smtpServer.empty() ? "mail." + from.substr(from.find('@') + 1) : options.smtpServer;
        RefuseSecretsAtRisk(args, found, host, options.smtpPort != 0 ? options.smtpPort : implicitTls ? 465 : 25,
                            options.smtpSecurity == tessaline::Security::none && options.insecureAllowAuthWithoutTls,
                            oauth2 ? "the OAuth 2.0 token" : "the password", "--smtp-server");
    }
    // Overrides what --smtp-login chose. Without OAuth 2.0 tokens stays null, and DropRefusedToken
    // is handed that null after the send.
    if (oauth2) {
        options.smtpLogin = tessaline::SmtpLogin::oauth2;
        tokens = UseOAuth2(args, options.smtpUser.value_or(from), options);
    }
    // A password only where authentication is asked for, or one is given.
    std::optional<std::string> password;
    // Without this condition a send that needs no log-in would reach Password, whose last resort
    // is a prompt on the terminal.
    if ((options.smtpUser && !oauth2) || args.Has("--password-file") || std::getenv("TESSALINE_PASSWORD"))
        password = Password(args, options.smtpUser.value_or(from));
    tessaline::Qorvane ctl(options);
    // The optional tells "no password" from an empty one: an empty password that was given is
    // still handed to the control.
    if (password) ctl.LocalPassword = *password;
    ctl.LocalEmailAddress = from;
    ctl.RemoteEmailAddress = to;
    ctl.sendSubject = args.Value("--subject");
    // Asks whether the option is there, not whether it has text, so --text "" sends an empty
    // message instead of waiting for standard input.
    if (args.Has("--text")) {
        ctl.sendMessage = args.Value("--text");
    } else {
        // The hint appears only where someone is typing, and on standard error, so piped input
        // stays quiet and standard output keeps to the result.
        if (isatty(STDIN_FILENO))
            std::cerr << "Type the message; end it with Ctrl-D at the start of a line.\n";
        // Stream buffer iterators skip no white space, so blanks and line breaks arrive as typed,
        // up to the end of input.
        ctl.sendMessage.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    // SendMail is followed by a loop that handles events in turns of up to 100 ms until the
    // outcome is no longer in progress, so the caller can read a settled outcome. It may return
    // while FlgBusy is still true, which is why a second attempt has to wait first.
    auto sendOnce = [&ctl] {
        ctl.SendMail();
        // On the outcome: after a warning (an empty address) FlgBusy stays true.
        while (ctl.LastSendOutcome().state == tessaline::SendOutcome::State::in_progress)
            tessaline::ProcessPendingEvents(100ms);
    };
    sendOnce();
    // Decides on the first outcome whether a second attempt is made. There is no loop, so a token
    // refused again ends the command; retried is kept for NoteSecondRefusal.
    const bool retried = DropRefusedToken(tokens, ctl.LastSendOutcome().code, ctl.LastSendOutcome().message);
    if (retried) {
        // The refused conversation still says QUIT; the next may start once it has ended (the
        // control's time-outs bound that).
        while (ctl.FlgBusy) tessaline::ProcessPendingEvents(100ms);
        sendOnce();
    }

    // Taken after the possible second attempt, so the notes, the message and the exit status all
    // belong to the last one.
    const tessaline::SendOutcome& outcome = ctl.LastSendOutcome();
    for (const std::string& note : outcome.notes) std::cerr << "tessaline: note: " << note << "\n";
    if (outcome.Sent()) {
        std::cout << "sent: " << outcome.message << "\n";
        // The id is printed in angle brackets and can be given to --in-reply-to just so, since
        // RecipientOptions takes them off.
        if (!outcome.messageId.empty()) std::cout << "message-id: <" << outcome.messageId << ">\n";
        return kOk;
    }
    std::cerr << "tessaline: not sent: " << outcome.message << "\n";
    NoteSecondRefusal(retried, outcome.code, outcome.message);
    // Worked out again because the earlier one exists only inside the log-in block, and a send
    // without a log-in can fail as well. The default port must follow the same rule as there, or
    // the hints would speak of a port other than the one meant.
    const bool implicitTls = options.smtpSecurity == tessaline::Security::implicit_tls;
    PrintHints(args, Dialled(options.smtpServer, from, options.smtpPort != 0 ? options.smtpPort : implicitTls ? 465 : 25), outcome.message,
               outcome.serverReply, "--smtp-server");
    return StatusOf(outcome.code);
}

}  // namespace

// The defaults are written out by hand and must follow the code: ports 25 and 465 come from Send,
// "password" for --smtp-login from SmtpLoginOf. The literals are joined without a separator, so
// each line needs its own \n.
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

// Names the options send accepts and hands the parsed command line to Send, whose exit status it
// returns. The first list holds flags that stand alone, the second options that take a value; a
// new option belongs in one of them and in kSendHelp. Nothing is caught here, so a UsageError
// passes on to the caller.
int SendCommand(int argc, char** argv) {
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

}  // namespace tessaline::cli
