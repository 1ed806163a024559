// tessaline get (get.hpp).

#include "tools/cli/get.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <tessaline/qorvane.hpp>

#include "delivery/account_state.hpp"
#include "tools/cli/arguments.hpp"
#include "tools/cli/connection.hpp"
#include "tools/cli/discover.hpp"
#include "tools/cli/oauth2.hpp"
#include "tools/cli/output.hpp"
#include "tools/cli/saving.hpp"
#include "tools/cli/secrets.hpp"
#include "tools/mail_store.hpp"

namespace tessaline::cli {

namespace {

// What the server did with --delete: deleted, kept (and why), or not confirmed.
void PrintDeletions(const tessaline::RetrievalOutcome& outcome, std::ostream& report) {
    // Puts a space before each number, so the result follows straight after the colon of its
    // report line: {2, 5} becomes " 2 5". An empty list gives an empty string, which is why the
    // "deleted" line puts " none" in its place.
    auto numbers = [](const std::vector<int>& list) {
        std::string out;
        for (int n : list) {
            out += ' ';
            out += std::to_string(n);
        }
        return out;
    };
    report << "deleted on the server:" << (outcome.deleted.empty() ? " none" : numbers(outcome.deleted)) << "\n";
    // Messages whose deletion was left without an answer get a line of their own, so that the line
    // above claims only what the outcome lists as deleted.
    if (!outcome.unconfirmed.empty())
        report << "deletion not confirmed (no reply to QUIT):" << numbers(outcome.unconfirmed) << "\n";
    // One line per message here rather than a list of numbers, as each may have been kept for
    // another reason.
    for (const auto& kept : outcome.kept) report << "kept on the server: " << kept.message << ": " << kept.reason << "\n";
}

// Where --pipelining is given its mode decides; otherwise --no-pipelining means off, and neither
// option means automatic. Both together pass only where they agree, so "--no-pipelining
// --pipelining off" is accepted, while auto or on beside --no-pipelining is a usage error.
tessaline::Pipelining PipeliningOf(const Arguments& args) {
    if (!args.Has("--pipelining")) return args.Has("--no-pipelining") ? tessaline::Pipelining::off : tessaline::Pipelining::automatic;
    const std::string mode = args.Value("--pipelining");
    // Tested before the mode itself is read, so with --no-pipelining even an unknown mode is
    // reported as a disagreement.
    if (args.Has("--no-pipelining") && mode != "off") throw UsageError{"--no-pipelining and --pipelining " + mode + " disagree"};
    if (mode == "off") return tessaline::Pipelining::off;
    if (mode == "auto") return tessaline::Pipelining::automatic;
    if (mode == "on") return tessaline::Pipelining::on;
    throw UsageError{"--pipelining wants off, auto or on, not \"" + mode + "\""};
}

// A retrieval that keeps or prints its mail one message at a time, so that only the message in
// flight is held: each message is stored, or written out in full and flushed, before its DELE may
// go out. Where it may be deleted (a store, or --delete), it is recorded in the account's state
// once it is kept, so that a run ended early has the next one delete it rather than fetch it
// again. What is neither stored nor written out is left on the server.
struct Keeping {
    // Borrowed, not owned: the Printing that Get fills from the command line must outlive this
    // object, and so must the stream behind notes.
    const Printing& printing;
    // Empty without --maildir, --mbox and --mda; whether a message counts as kept then rests on
    // its being written out.
    std::optional<tessaline::hosts::MailStore> store;
    // Points into the optional that Get holds; null where neither --new nor a store is used, and
    // then nothing is recorded.
    tessaline::hosts::AccountState* state = nullptr;
    bool records = false;  // kept means deletable: recorded as stored
    std::ostream& notes;
    std::set<std::string> seen;         // the ids of the messages shown or stored
    // Ready-made texts, "message N: reason". Once the retrieval is over, Get prints them, and a
    // single entry is enough to make the exit status a failure.
    std::vector<std::string> leftOver;  // the messages that should have been kept and were not

    // Called for each message as it arrives; the result tells the control whether the message
    // counts as delivered. With a store the store's answer decides, otherwise whether Present got
    // everything out. A kept message is then recorded, and a record that fails turns the answer
    // back to not delivered, so that the message stays on the server.
    tessaline::DeliveryResult operator()(const tessaline::IncomingMessage& message) {
        // A show of 0 means no single message was asked for, so every one is selected. With --show
        // 3 only the message in row 3 is.
        const bool selected = printing.show == 0 || message.row == printing.show;
        const auto row = static_cast<tessaline::Integer>(message.row);
        const std::string uid(message.uid);
        // The answer for a message that --show passes over when there is no store: not delivered,
        // so neither deleted nor counted as seen.
        tessaline::DeliveryResult kept{false, "not shown (--show " + std::to_string(printing.show) + ")"};
        // Not limited by --show: with a store every message that comes is stored, and --show
        // narrows only what is printed and whose attachments are saved.
        if (store) kept = store->target(message);
        // Presenting comes after storing. With a store, a message that could not be printed is
        // still kept, so the problem is only reported on standard error; without one, the printing
        // or saving is the keeping, and its failure means not delivered.
        if (selected && (printing.printed || !printing.saveDir.empty())) {
            const std::string problem = Present(message, row, uid);
            if (!store) kept = problem.empty() ? tessaline::DeliveryResult{true, "written out"} : tessaline::DeliveryResult{false, problem};
            else if (!problem.empty()) std::cerr << "tessaline: message " << row << ": " << problem << "\n";
        }
        // A message without an id cannot be recorded, as a later run would have nothing to know it
        // by; it stays delivered all the same. With --new but neither a store nor --delete,
        // records is false, and the id goes only into seen.
        if (kept.delivered && records && state && !uid.empty()) {
            if (const std::string failure = state->RecordStored(uid); !failure.empty())
                kept = {false, "kept in " + kept.detail + ", but " + failure + " (it stays on the server)"};
        }
        // Tested after the recording, so a message whose record failed is not counted as seen. One
        // that --show passed over without a store is no failure and stays out of leftOver; with a
        // store, each message that was not kept goes in.
        if (kept.delivered) seen.insert(uid);
        else if (selected || store) leftOver.push_back("message " + std::to_string(message.number) + ": " + kept.detail);
        return kept;
    }

    // Everything kept so far made durable: the store's own step, then the records of it. Before
    // the first DELE (the control calls it) and before the state is written.
    std::string Sync() {
        // The store goes first, and its failure ends the step before the records are touched.
        // Records made durable ahead of the mail could, after a crash, name a message the store
        // had lost, and the next run would let the server's copy go.
        if (store)
            if (std::string failure = store->target.Sync(); !failure.empty()) return failure;
        // An empty string means success here, as in the other steps that return their failure as
        // text; without a state there are no records to sync.
        return state ? state->SyncJournal() : "";
    }

    // The message printed and its attachments saved, with standard output flushed: "" when all
    // of it went out, otherwise what did not.
    std::string Present(const tessaline::IncomingMessage& message, tessaline::Integer row, const std::string& uid) {
        // Local failures are caught here and become the returned text, so that one message that
        // cannot be written or saved does not end the whole retrieval.
        try {
            // A message without an id is passed on with a null pointer rather than with an empty
            // string.
            if (printing.printed) PrintMessage(message.text, row, uid.empty() ? nullptr : &uid, printing);
            // Flushing for each message shows a full disk or closed pipe before the message counts
            // as kept. A stream that has failed stays failed, so each later message gets this same
            // answer. Get looks for this wording when it gathers the failures: change both
            // together.
            if (!std::cout.flush()) return "it could not be written to standard output";
            if (!printing.saveDir.empty()) SaveAttachments(message.text, printing.saveDir, notes);
        } catch (const LocalFailure& e) {
            return e.message;
        }
        return "";
    }
};

// Runs in a fixed order: the command line is checked, then server, security and log-in are
// settled, the account's state is opened, and only then is a secret asked for and the mailbox
// fetched. Later steps rest on earlier ones: the state is kept under the user and host that
// discovery may have changed, and the refusal to send a secret needs the final security. After the
// retrieval come the report and, last, the state.
int Get(const Arguments& args) {
    // --route and --pin are missing from this list because they may be given several times.
    RefuseRepeated(args, {"--address", "--from", "--show", "--pop3-server", "--save-attachments", "--maildir", "--mbox", "--mda"});
    // Both options with the same address are accepted; only a contradiction is refused.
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
    // Checked before anything is fetched, so that an unusable folder ends the command while the
    // mailbox is still untouched.
    if (args.Has("--save-attachments")) CheckSaveFolder(args.Value("--save-attachments"));
    printing.saveDir = args.Value("--save-attachments");
    // A reference, so the number parsed below lands in printing itself, where Keeping reads it for
    // each message.
    tessaline::Integer& show = printing.show;
    if (args.Has("--show")) {
        std::string text = args.Value("--show");
        // The whole text must be the number: "3x" parses as 3 but stops short of the end, and a
        // number too large for the type sets ec. "0" and "-1" parse and are refused by the test
        // for less than 1; 0 could not be allowed, as it stands for no --show at all.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), show);
        if (ec != std::errc() || end != text.data() + text.size() || show < 1)
            throw UsageError{"--show wants a message number from 1, not \"" + text + "\""};
    }
    // True where messages themselves are printed rather than the table. --raw or --json alone is
    // enough and, with show at 0, prints them all; --save-attachments alone leaves this false, so
    // the table still comes.
    printing.printed = show > 0 || args.Has("--all") || printing.raw || printing.json;

    std::optional<tessaline::hosts::MailStore> store;
    std::optional<std::chrono::seconds> keepFor;
    std::optional<std::uint64_t> maxSize;
    try {
        // --timeout also limits the delivery agent, 60 seconds where it is not given.
        const std::chrono::milliseconds agentLimit = TimeoutArgument(args, std::chrono::seconds(60));
        // The three values are handed over together, empty where an option is missing; without a
        // store option the optional stays empty, which the checks below rely on.
        store = tessaline::hosts::StoreOf(args.Value("--maildir"), args.Value("--mbox"), args.Value("--mda"), agentLimit);
        if (args.Has("--keep-days")) keepFor = tessaline::hosts::KeepDays(args.Value("--keep-days"));
        if (args.Has("--max-size")) maxSize = tessaline::hosts::MaxSize(args.Value("--max-size"));
    } catch (const std::invalid_argument& e) {
        // The store helpers report bad values as std::invalid_argument; as usage errors they read
        // like any other mistake on the command line.
        throw UsageError{e.what()};
    }
    const bool deletes = args.Has("--delete");
    // Saving attachments does not count as keeping the mail: --delete with --save-attachments
    // alone is refused too, since the rest of each message would be lost.
    if (deletes && !store && !printing.printed)
        throw UsageError{"--delete with the list would delete mail that is kept nowhere: keep it with --maildir DIR, "
                         "--mbox FILE or --mda COMMAND, or print it with --all, --show N, --raw or --json"};
    // Without a store nothing would be remembered as stored, and so there would be no mail whose
    // days could be counted.
    if (keepFor && !store) throw UsageError{"--keep-days deletes mail once it has been kept for some days: give --maildir DIR, --mbox FILE or --mda COMMAND"};
    if (keepFor && deletes) throw UsageError{"choose one of --delete (now) and --keep-days N (after N days)"};

    tessaline::Options options = CommonOptions(args);
    // Set before discovery, which compares it with the security it finds: under --tls or
    // --starttls the discovered port is taken only where the two agree.
    options.pop3Security = SecurityOf(args);
    ChooseServer(args, "--pop3-server", options.pop3Server, options.pop3Port);
    // Gives nothing where --pop3-server is present, so the server chosen above stands. Otherwise
    // it may change server, port, security and user in options.
    const std::optional<Found> found = UseDiscovery(args, address, "--pop3-server", false, options);
    // After discovery, so that the name given here replaces one the provider asks for.
    if (args.Has("--pop3-user")) options.pop3User = args.Required("--pop3-user");
    options.pipelining = PipeliningOf(args);
    options.retrieval = args.Has("--top") ? tessaline::MessageRetrieval::top : tessaline::MessageRetrieval::retr;
    options.insecureAllowAuthWithoutTls = args.Has("--insecure-auth-without-tls");
    options.maxMessageSize = maxSize;
    // An explicit --pop3-login wins; the OAuth 2.0 options imply "oauth2" only where it is
    // missing.
    const std::string login = args.Has("--pop3-login") ? args.Value("--pop3-login")
                              : args.Has("--oauth2-token-command") || args.Has("--oauth2") ? "oauth2" : "user";
    // "user" matches no branch that sets anything: options.pop3Login then keeps the value it
    // already had.
    if (login == "plain") options.pop3Login = tessaline::Pop3Login::plain;
    else if (login == "scram") options.pop3Login = tessaline::Pop3Login::scram;
    else if (login == "auto") options.pop3Login = tessaline::Pop3Login::automatic;
    else if (login == "oauth2") options.pop3Login = tessaline::Pop3Login::oauth2;
    else if (login != "user") throw UsageError{"--pop3-login wants user, plain, scram, auto or oauth2, not \"" + login + "\""};
    // Must follow discovery, which may have changed the security. USER and PASS are left out of
    // this check; RefuseSecretsAtRisk judges them further down, once the host is known.
    RequireTlsForLogin(args, options.pop3Login != tessaline::Pop3Login::user, options.pop3Security,
                       login == "oauth2"  ? "an OAuth 2.0 log-in sends the token"
                       : login == "plain" ? "--pop3-login plain sends the password"
                                          : "--pop3-login " + login + " logs in with the password");
    // Stays null for the other log-ins and is passed to DropRefusedToken as it is.
    std::shared_ptr<oauth2::AccessTokens> tokens;
    // Before the control is built, since it takes options by reference and the control is made
    // from them.
    if (options.pop3Login == tessaline::Pop3Login::oauth2) tokens = UseOAuth2(args, address, options);

    // A store fetches only new mail, as mail kept is not to be kept twice; --new says so alone.
    std::optional<tessaline::hosts::AccountState> state;
    const bool onlyNew = args.Has("--new") || store;
    if (onlyNew) {
        const std::filesystem::path folder = tessaline::hosts::StateFolder();
        // Only reached with --new or a store, the two cases that must remember ids from one run to
        // the next.
        if (folder.empty()) throw UsageError{"--new needs XDG_STATE_HOME or HOME to keep the ids of the messages seen"};
        try {
            // The user and host come from the finished options, after discovery and --pop3-user:
            // the ids are kept per user and server, and a name settled later would open the wrong
            // record.
            state.emplace(tessaline::hosts::AccountState::Open(
                folder, tessaline::hosts::Pop3User(options, address), tessaline::hosts::Pop3Host(options, address),
                TimeoutArgument(args, std::chrono::seconds(60)),
                tessaline::hosts::LegacySeenIds(options, address)));
        } catch (const std::runtime_error& e) {
            // A state that cannot be opened ends the command here, before a password is asked for;
            // going on without it would fetch and store old mail again.
            std::cerr << "tessaline: " << e.what() << "\n";
            return kFailed;
        }
        // The ids from earlier runs go to the control, so that it can leave those messages out of
        // this retrieval.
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
    // The store is copied in, while the state is reached by pointer, so both this function and
    // Keeping work on the one state. The fourth value is records: true where a kept message may be
    // deleted, now or later. The two empty lists are seen and leftOver.
    Keeping keeping{printing, store, state ? &*state : nullptr, store || deletes, notes, {}, {}};
    // Passed by std::ref so that the control calls this very object: a copy would collect seen and
    // leftOver out of sight, and both are read below. keeping is declared before the control and
    // so outlives it.
    if (keeps) options.deliver = tessaline::DeliveryTarget(std::ref(keeping), [&keeping] { return keeping.Sync(); });

    // The line redraws itself in place, which makes sense only on a terminal, and --trace writes
    // its conversation to the same standard error.
    const bool progressLine = isatty(STDERR_FILENO) && !args.Has("--trace");
    // FlgDelete counts as it stands when the last message arrives: once the count is known, a
    // --show beyond it takes the deletion back, so that a mistyped number deletes nothing.
    tessaline::Qorvane* control = nullptr;
    // control is captured by reference because the callback must exist before the control does; it
    // is null until the assignment below. With --show 7 and 5 messages, FlgDelete becomes false.
    // Without --show the value is 0, which is never above the count.
    options.progress = [&control, show, progressLine](const tessaline::Progress& p) {
        if (show > p.messages && control) control->FlgDelete = false;
        if (progressLine)
            std::cerr << "\rmessage " << p.message << " of " << p.messages << ", " << p.bytes / 1024 << " KB   "
                      << std::flush;
    };
    tessaline::Qorvane ctl(options);
    // From here on the progress callback can reach FlgDelete.
    control = &ctl;
    ctl.LocalEmailAddress = address;
    // After the options have passed the control's own checks, before a password is asked for;
    // an address without "@" names no server, and GetMail says so.
    if (address.find('@') != std::string::npos) {
        // The port that holds when none was chosen depends on this: 995 for TLS from the first
        // byte, 110 for STARTTLS and for a plain connection.
        const bool implicitTls = options.pop3Security == tessaline::Security::implicit_tls;
        // Without a chosen or discovered server, the host is "mail." plus what follows the "@":
        // for the domain example.org, mail.example.org. The check must judge the host that will be
        // dialled, so the two rules have to stay alike.
        const std::string host = options.pop3Server.empty() ? "mail." + address.substr(address.find('@') + 1) : options.pop3Server;
        // A port of 0 means none was chosen, and the default stands in for it. This throws a usage
        // error where the secret must not go out, so no prompt appears in that case.
        RefuseSecretsAtRisk(args, found, host, options.pop3Port != 0 ? options.pop3Port : implicitTls ? 995 : 110,
                            options.pop3Security == tessaline::Security::none,
                            options.pop3Login == tessaline::Pop3Login::oauth2 ? "the OAuth 2.0 token" : "the password",
                            "--pop3-server");
    }
    // An OAuth 2.0 log-in uses the token and needs no password, so none is asked for.
    if (options.pop3Login != tessaline::Pop3Login::oauth2) ctl.LocalPassword = Password(args, address);
    // Set before GetMail, during which the progress callback may still take it back.
    ctl.FlgDelete = deletes;
    // A token refused as invalid gets one more try with a fresh one (DropRefusedToken).
    for (bool retried = false;; retried = true) try {
        ctl.GetMail();
        break;
    } catch (const tessaline::Error& e) {
        // Ends the unfinished progress line, so that the error starts on a line of its own.
        if (progressLine) std::cerr << "\n";
        // continue starts the loop's second and last round: retried is then true, the token is not
        // dropped again, and any error goes on to the report below.
        if (!retried && DropRefusedToken(tokens, e.code(), e.what())) continue;
        std::cerr << "tessaline: " << e.what() << "\n";
        NoteSecondRefusal(retried, e.code(), e.what());
        // What was kept before the failure is remembered, so that it is not fetched again.
        if (state && keeping.Sync().empty()) state->Finish(ctl.LastRetrievalOutcome(), keeping.seen);
        // The same default ports as in the check above, so that the hints name the server and port
        // that were dialled.
        const bool implicitTls = options.pop3Security == tessaline::Security::implicit_tls;
        if (address.find('@') != std::string::npos)
            PrintHints(args, Dialled(options.pop3Server, address, options.pop3Port != 0 ? options.pop3Port : implicitTls ? 995 : 110), e.what(), "",
                       "--pop3-server");
        // The exit status follows the kind of error, unlike the plain kFailed of the local
        // failures in this function.
        return StatusOf(e.code());
    }
    // Goes back to the start of the line and erases it, so that no rest of the progress text stays
    // beside the report.
    if (progressLine) std::cerr << "\r\033[K" << std::flush;

    const tessaline::RetrievalOutcome& outcome = ctl.LastRetrievalOutcome();
    // Nothing was printed message by message, so the table is still owed, also when mail was
    // stored or attachments were saved.
    const bool listed = !printing.printed;
    if (keeps && listed) {
        // The table holds the headers of the messages kept: enough for the list.
        for (int number = 1; number <= ctl.recNumMess; ++number) {
            // PrintListLine reads the control's current message, so this has to come first for
            // each row.
            ctl.SetMessNum(static_cast<tessaline::Integer>(number));
            PrintListLine(number, ctl);
        }
    }
    notes << ctl.recNumMess << (onlyNew ? " new" : "") << (ctl.recNumMess == 1 ? " message" : " messages");
    if (!outcome.skipped.empty()) notes << ", " << outcome.skipped.size() << " seen before";
    notes << "\n";
    // Counts the deliveries that succeeded, not the messages fetched: with 5 fetched and one the
    // store refused, it says 4.
    if (store) notes << "kept in " << store->description << ": " << std::count_if(outcome.deliveries.begin(), outcome.deliveries.end(), [](const auto& d) { return d.delivered; }) << "\n";
    // Also without --delete: --keep-days, or mail stored by an earlier run, can have left messages
    // due for deletion.
    if (deletes || !outcome.expired.empty()) PrintDeletions(outcome, notes);
    for (const auto& large : outcome.tooLarge)
        notes << "left on the server: " << large.message << ": " << large.size << " bytes, over --max-size\n";
    // To standard error even when notes is standard output, as it is a remark on the server and
    // not part of the report.
    if (!outcome.sizesUnavailable.empty()) std::cerr << "tessaline: note: no message sizes: " << outcome.sizesUnavailable << "\n";
    // A copy that the lambda below takes by reference: ids added for the bare list further down
    // are still included when it runs.
    std::set<std::string> seen = keeping.seen;
    // The last step of each way out below, except where the bare list could not be written. Syncs
    // the mail and its records, then writes the state, and returns the exit status: kOk also where
    // there is no state to keep.
    auto keepSeenIds = [&]() -> int {
        if (!state) return kOk;
        // Without ids nothing could be recognised as seen before, so the whole mailbox came; the
        // note tells the user why --new or the store had no such effect.
        if (!outcome.uidsUnavailable.empty()) {
            std::cerr << "tessaline: note: every message was downloaded: " << outcome.uidsUnavailable << "\n";
            if (store && !deletes)
                std::cerr << "tessaline: note: without ids nothing tells a message stored before from a new one: each run "
                             "stores every message again; --delete deletes each once it is stored\n";
        }
        // Before Finish, so that the state does not name as seen a message whose stored copy is
        // not yet durable. A failure here skips Finish.
        std::string failure = keeping.Sync();
        if (failure.empty()) failure = state->Finish(outcome, seen);
        if (failure.empty()) return kOk;
        std::cerr << "tessaline: cannot keep the ids of the messages seen in " << state->File().string() << ": " << failure
                  << "\n";
        // The mail itself may have arrived in full; the command still fails, because the next run
        // could fetch the same messages again.
        return kFailed;
    };
    // Reached only after the retrieval, as the count is not known earlier. The progress callback
    // has by then taken back --delete for such a number.
    if (show > ctl.recNumMess) {
        std::cerr << "tessaline: there is no message " << show << "\n";
        // A store has kept the other messages all the same, so their ids are still saved. The
        // result is dropped, since the command fails either way.
        keepSeenIds();
        return kFailed;
    }
    // Here the messages were dealt with one by one as they came, so what is left is to name those
    // that were not kept and to save the ids.
    if (keeps) {
        // Printed only, nothing was to be deleted: what did not arrive is just not seen.
        if (keeping.records) {
            // Where mail could have been deleted, each message left behind is named, so that the
            // user knows what is still only on the server.
            for (const std::string& left : keeping.leftOver) std::cerr << "tessaline: not kept, left on the server: " << left << "\n";
        } else if (!keeping.leftOver.empty()) {
            // Attachments that could not be saved say why; standard output that failed says it once.
            bool outputFailed = false;
            for (const std::string& left : keeping.leftOver) {
                // Recognised by the wording that Present returns; the two texts must stay the
                // same, or a closed pipe would print one line per message instead of one in all.
                const bool output = left.find("could not be written to standard output") != std::string::npos;
                if (!output) std::cerr << "tessaline: " << left << "\n";
                outputFailed = outputFailed || output;
            }
            if (outputFailed) std::cerr << "tessaline: the messages could not all be written to standard output\n";
        }
        // Saved even when some messages were left over: those that were kept count as seen, and
        // the others come again. A message left over makes the exit status a failure even if the
        // saving went well.
        const int kept = keepSeenIds();
        return keeping.leftOver.empty() ? kept : kFailed;
    }

    // The bare list, from the table.
    // Counted in int: an Integer would wrap past 32,767, the largest mailbox, and never end.
    for (int number = 1; number <= ctl.recNumMess; ++number) {
        // Cannot overflow: number stays within recNumMess, and only the loop's own counter goes
        // one past it.
        const auto n = static_cast<tessaline::Integer>(number);
        ctl.SetMessNum(n);
        PrintListLine(n, ctl);
    }
    // Output that did not arrive (a full disk, a closed pipe) is a failure, and the messages do
    // not count as seen: the next --new brings them again.
    if (!std::cout.flush()) {
        std::cerr << "tessaline: the messages could not all be written to standard output\n";
        // Returns without calling keepSeenIds, which is what leaves the ids unsaved.
        return kFailed;
    }
    // The messages listed are seen; one TOP may have cut is not, so that its whole comes later.
    for (std::size_t row = 0; row < outcome.uids.size(); ++row)
        if (row >= outcome.mayBeCut.size() || !outcome.mayBeCut[row]) seen.insert(outcome.uids[row]);
    // Adds to what the loop put into seen nothing but the writing. Rows count from 0 there, and a
    // row beyond the end of mayBeCut counts as whole: with 3 ids and an empty mayBeCut, all 3 are
    // seen.
    return keepSeenIds();
}

}  // namespace

// Repeats values that the code above decides: ports 110 and 995, the 60 second time-out, "user" as
// the log-in and auto as the pipelining mode. A change to one of those needs a change here.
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

// The first list holds the options that stand alone, the second those that take a value. A new
// option needs an entry in the right list as well as its line in kGetHelp.
int GetCommand(int argc, char** argv) {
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

}  // namespace tessaline::cli
