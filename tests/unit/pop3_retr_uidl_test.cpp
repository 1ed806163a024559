// Whole messages (RETR) and new messages only (UIDL) on the scripted network: the exact bytes on
// the wire, one command at a time and pipelined, what the table and the outcome say, and how a
// server without ids or with a malformed listing is met.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// USER and PASS are joined here because the tests that use it compare Sent(), which runs all
// writes of a connection together. STAT is left out, and each expected string adds it with the
// blank that goes out after the word.
const std::string kLogin = "USER alice\r\nPASS secret\r\n";

using Server = ListedServer;

// Everything is copied out of the control, since the control is local to Retrieve and gone by the
// time a test looks at the result.
struct Outcome {
    std::string error;  // what GetMail threw, "" when it returned
    std::error_code code;
    std::vector<std::string> writes;
    // The same bytes as in writes, but without the borders between them: "RETR 1" and "RETR 2"
    // read the same here whether they went out in one write or two. A test that must tell
    // pipelined from sequential compares writes instead.
    std::string sent;
    RetrievalOutcome outcome;
    Integer recNumMess = 0;
    // Filled for rows 1 to recNumMess, so rows[0] is row 1 of the table. A row number is not a
    // server number; outcome.numbers holds that mapping.
    std::vector<std::string> rows;  // each row's Subject and body, as SetMessNum shows them
    std::vector<Progress> progress;
};

// Runs one GetMail against one scripted connection and gathers what the control then shows. The
// options come by value because the progress callback is replaced here, so one set by a caller
// would be lost. Only Error is turned into data; an exception of another type leaves this function
// and fails the test.
Outcome Retrieve(const Script& script, Options options, bool flgDelete, std::chrono::milliseconds timeout = 2s) {
    Outcome run;
    // The callback writes into run by reference, which holds because run is declared before the
    // control and outlives it.
    options.progress = [&run](const Progress& p) { run.progress.push_back(p); };
    ScriptedControl ctl(timeout, options);
    // The scripts expect "USER alice": the part before the @ is the login name, so changing this
    // address means changing kLogin and the expected writes too.
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    ctl->FlgDelete = flgDelete;
    ctl.network->AddServer(script);
    try {
        ctl->GetMail();
    } catch (const Error& e) {
        run.error = e.what();
        run.code = e.code();
    }
    run.recNumMess = ctl->recNumMess;
    // Rows count from 1, and a failed or empty retrieval has recNumMess 0, so the loop then leaves
    // rows empty.
    for (int n = 1; n <= ctl->recNumMess; ++n) {
        ctl->SetMessNum(n);
        // SetMessNum has to come first, as it selects the row that recSubject and recMessage show.
        // Message 1 gives "Subject 1|Body 1\r\n".
        run.rows.push_back(ctl->recSubject + "|" + ctl->recMessage);
    }
    run.outcome = ctl->LastRetrievalOutcome();
    // at(0) throws when no connection was opened, so such a run ends in a test failure rather than
    // in an empty list of writes.
    run.writes = ctl.network->Connections().at(0)->writes;
    run.sent = ctl.network->Sent();
    // Checked here for every run, failed ones included: a flag left true would make the control
    // refuse later calls such as SetKnownUids with Errc::busy.
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    return run;
}

// The last argument has three meanings. Left out, it is nullopt and no UIDL is sent; an empty set
// asks for the ids but knows none, so every message counts as new; a filled set leaves the
// messages with those ids on the server.
Options With(MessageRetrieval retrieval, Pipelining pipelining, std::optional<std::set<std::string>> known = {}) {
    Options options;
    options.retrieval = retrieval;
    options.pipelining = pipelining;
    options.knownUids = std::move(known);
    return options;
}

// Reduces the kept entries to their server numbers in the order of the outcome; the reasons are
// dropped.
std::vector<int> Kept(const RetrievalOutcome& outcome) {
    std::vector<int> kept;
    for (const auto& k : outcome.kept) kept.push_back(k.message);
    return kept;
}

// ---- RETR -------------------------------------------------------------------------------------

TEST(Retr, DownloadsWholeMessagesAndDeletesALongOne) {
    // Message 1's body runs past TOP's 500 lines: RETR brings all of it, so it may go.
    const std::vector<std::string> messages{MailText(1, Lines(600)), MailText(2)};
    // The braces after the messages stand for no UIDL step. The two lists of numbers are the
    // messages the script expects to be fetched and then deleted.
    const Script script = Server{messages, {}, {1, 2}, "RETR", std::vector<int>{1, 2}}.Build();
    // One command per write: each waits for the reply to the one before it.
    const std::vector<std::string> sequential{"USER alice\r\n", "PASS secret\r\n", "STAT \r\n", "RETR 1\r\n",
                                              "RETR 2\r\n",     "DELE 1\r\n",      "DELE 2\r\n", "QUIT\r\n"};
    // USER, PASS, STAT and QUIT still go out alone; only the RETRs share a write, and then the
    // DELEs. The first DELE therefore waits until both messages have been read.
    const std::vector<std::string> pipelined{"USER alice\r\n",        "PASS secret\r\n",
                                             "STAT \r\n",             "RETR 1\r\nRETR 2\r\n",
                                             "DELE 1\r\nDELE 2\r\n", "QUIT\r\n"};
    for (auto [pipelining, writes] : {std::pair{Pipelining::off, sequential}, {Pipelining::on, pipelined}}) {
        // Byte by byte, no reply arrives whole, yet the writes must stay the same: the client may
        // act on a reply only once it is complete.
        std::vector<Script> variants{script, net::SplitIntoBytes(script)};
        // Steps 4 and 5 are the replies to RETR 1 and RETR 2, after the greeting, USER, PASS and
        // STAT. They may be joined only when pipelined: one at a time, the second reply would be
        // there before its command went out and would count as bytes that answer no command.
        if (pipelining == Pipelining::on) variants.push_back(JoinedReplies(script, 4, 5));
        for (const Script& variant : variants) {
            const Outcome run = Retrieve(variant, With(MessageRetrieval::retr, pipelining), true);
            ASSERT_EQ(run.error, "");
            EXPECT_EQ(run.writes, writes);
            ASSERT_EQ(run.recNumMess, 2);
            // Compared inside EXPECT_TRUE, so a mismatch prints the short note and not two texts
            // of 600 lines.
            EXPECT_TRUE(run.rows[0] == "Subject 1|" + Lines(600)) << "the whole body, line 600 included";
            EXPECT_EQ(run.outcome.deleted, (std::vector<int>{1, 2}));
            EXPECT_TRUE(run.outcome.kept.empty());
            // Entry i is the server number of row i + 1; with nothing skipped the two numberings
            // agree.
            EXPECT_EQ(run.outcome.numbers, (std::vector<int>{1, 2}));
            EXPECT_TRUE(run.outcome.uids.empty()) << "no ids were asked for";
        }
    }
}

// Without "DELE 0" the first reply to DELE answers for a message of its own: a refusal keeps that
// message, and the next DELE still goes. Where every downloaded message may have been cut by TOP,
// no DELE goes out at all and QUIT follows the last message.
TEST(Retr, TheFirstDeleNamesTheFirstMessageToGo) {
    struct Case {
        const char* name;
        MessageRetrieval retrieval;
        Pipelining pipelining;
        // With nullopt the script gets no UIDL step. With {"a"} the server lists "a" and "b", so
        // only message 2 is new.
        std::optional<std::set<std::string>> known;
        std::vector<std::string> messages;
        std::vector<int> fetched;
        std::vector<std::pair<std::string, std::string>> deles;  // each DELE and its reply
        // Compared write by write, so each case also fixes which commands share a write.
        std::vector<std::string> writes;
        std::vector<int> deleted;
        // Holds refused messages as well as those TOP may have cut. A body of 500 lines fills "TOP
        // 2 500" exactly and cannot be told from a longer one, so message 2 is kept and no DELE is
        // sent for it.
        std::vector<int> kept;
    } cases[] = {
        {"RETR, the first DELE refused", MessageRetrieval::retr, Pipelining::off, std::nullopt,
         {MailText(1), MailText(2)}, {1, 2},
         {{"DELE 1", "-ERR message is locked\r\n"}, {"DELE 2", "+OK\r\n"}},
         {"USER alice\r\n", "PASS secret\r\n", "STAT \r\n", "RETR 1\r\n", "RETR 2\r\n", "DELE 1\r\n",
          "DELE 2\r\n", "QUIT\r\n"},
         {2}, {1}},
        {"RETR pipelined, the first DELE refused", MessageRetrieval::retr, Pipelining::on, std::nullopt,
         {MailText(1), MailText(2)}, {1, 2},
         {{"DELE 1", "-ERR message is locked\r\n"}, {"DELE 2", "+OK\r\n"}},
         {"USER alice\r\n", "PASS secret\r\n", "STAT \r\n", "RETR 1\r\nRETR 2\r\n", "DELE 1\r\nDELE 2\r\n",
          "QUIT\r\n"},
         {2}, {1}},
        {"new only by TOP, the one new message cut", MessageRetrieval::top, Pipelining::off,
         std::set<std::string>{"a"}, {MailText(1), MailText(2, Lines(500))}, {2}, {},
         {"USER alice\r\n", "PASS secret\r\n", "STAT \r\n", "UIDL\r\n", "TOP 2 500\r\n", "QUIT\r\n"},
         {}, {2}},
        {"new only by TOP pipelined, the one new message cut", MessageRetrieval::top, Pipelining::on,
         std::set<std::string>{"a"}, {MailText(1), MailText(2, Lines(500))}, {2}, {},
         {"USER alice\r\n", "PASS secret\r\n", "STAT \r\nUIDL\r\n", "TOP 2 500\r\n", "QUIT\r\n"},
         {}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built without a list of deletions, since the DELE steps of these cases need replies of
        // their own, and one of them is a refusal.
        Server server{c.messages, std::nullopt, c.fetched, c.retrieval == MessageRetrieval::retr ? "RETR" : "TOP"};
        if (c.known) server.uidl = UidlReply({"a", "b"});
        Script script = server.Build();
        // Each step goes in just before the last one, QUIT, so the order of deles is kept: after
        // two rounds the script ends with DELE 1, DELE 2, QUIT.
        for (std::size_t i = 0; i < c.deles.size(); ++i)
            script.steps.insert(script.steps.end() - 1, ScriptStep{c.deles[i].first, {c.deles[i].second}});
        const Outcome run = Retrieve(script, With(c.retrieval, c.pipelining, c.known), true);
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.writes, c.writes);
        EXPECT_EQ(run.outcome.deleted, c.deleted);
        EXPECT_EQ(Kept(run.outcome), c.kept);
    }
}

TEST(Retr, TheSizeLimitAndRefusalsHoldAsForTop) {
    Limits small;
    // Caps one downloaded message at 1000 bytes. The 200 lines of the first case go beyond it, and
    // the error must name both the limit and the command.
    small.message = 1000;
    struct Case {
        const char* name;
        std::string reply;  // to RETR 1
        Errc code;
        const char* says;
    } cases[] = {
        {"beyond the size limit", TopReply(MailText(1, Lines(200))), Errc::limit_exceeded,
         "sent a message longer than 1000 bytes (RETR 1)"},
        {"refused", "-ERR no such message\r\n", Errc::server_refused, "refused RETR 1: -ERR no such message"},
        {"no status line", "Subject: x\r\n", Errc::protocol_error, "a RETR 1 reply that does not begin with a status line"},
    };
    for (const Case& c : cases) {
        for (Pipelining pipelining : {Pipelining::off, Pipelining::on}) {
            Script script = Server{{MailText(1), MailText(2)}, {}, {1, 2}, "RETR", std::vector<int>{1, 2}}.Build();
            // Step 4 is RETR 1, as these scripts have no UIDL step; with one, the index would be
            // 5. Message 2 keeps its good reply, so the failure can come from message 1 alone.
            script.steps[4].reply = {c.reply};
            Options options = With(MessageRetrieval::retr, pipelining);
            options.limits = small;
            const Outcome run = Retrieve(script, options, true, 200ms);
            EXPECT_EQ(run.code, c.code) << c.name << ": " << run.error;
            EXPECT_NE(run.error.find(c.says), std::string::npos) << c.name << ": " << run.error;
            // FlgDelete is true, yet one failed download must stop every DELE, also when
            // pipelining has already sent RETR 2.
            EXPECT_EQ(run.sent.find("DELE"), std::string::npos) << c.name;
            // No partial table: a failed retrieval shows no rows.
            EXPECT_EQ(run.recNumMess, 0) << c.name;
        }
    }
}

// ---- UIDL -------------------------------------------------------------------------------------

// Three messages, the second already known: it is neither downloaded nor deleted, the table
// holds the other two as rows 1 and 2, and the outcome maps them to server numbers 1 and 3.
TEST(Uidl, AKnownMessageIsNeitherDownloadedNorDeleted) {
    // Seventy characters is the longest id accepted; AMalformedListingIsAProtocolError has the
    // refusal at 71.
    const std::string longestId(70, '~');
    const std::vector<std::string> messages{MailText(1), MailText(2), MailText(3)};
    const std::vector<std::string> uids{"AAA-1", "known!", longestId};
    struct Case {
        Pipelining pipelining;
        MessageRetrieval retrieval;
        std::vector<std::string> writes;
    } cases[] = {
        {Pipelining::off, MessageRetrieval::retr,
         {"USER alice\r\n", "PASS secret\r\n", "STAT \r\n", "UIDL\r\n", "RETR 1\r\n", "RETR 3\r\n", "DELE 1\r\n",
          "DELE 3\r\n", "QUIT\r\n"}},
        {Pipelining::on, MessageRetrieval::retr,
         {"USER alice\r\n", "PASS secret\r\n", "STAT \r\nUIDL\r\n", "RETR 1\r\nRETR 3\r\n", "DELE 1\r\nDELE 3\r\n",
          "QUIT\r\n"}},
        {Pipelining::off, MessageRetrieval::top,
         {"USER alice\r\n", "PASS secret\r\n", "STAT \r\n", "UIDL\r\n", "TOP 1 500\r\n", "TOP 3 500\r\n", "DELE 1\r\n",
          "DELE 3\r\n", "QUIT\r\n"}},
        {Pipelining::on, MessageRetrieval::top,
         {"USER alice\r\n", "PASS secret\r\n", "STAT \r\nUIDL\r\n", "TOP 1 500\r\nTOP 3 500\r\n",
          "DELE 1\r\nDELE 3\r\n", "QUIT\r\n"}},
    };
    for (const Case& c : cases) {
        const char* fetch = c.retrieval == MessageRetrieval::retr ? "RETR" : "TOP";
        const Script script = Server{messages, UidlReply(uids), {1, 3}, fetch, std::vector<int>{1, 3}}.Build();
        // Pipelined, the STAT and UIDL replies may come as one delivery, or byte by byte.
        std::vector<Script> variants{script, net::SplitIntoBytes(script)};
        // Here steps 3 and 4 are the replies to STAT and UIDL, which share a write only when
        // pipelined.
        if (c.pipelining == Pipelining::on) variants.push_back(JoinedReplies(script, 3, 4));
        for (const Script& variant : variants) {
            const Outcome run = Retrieve(variant, With(c.retrieval, c.pipelining, std::set<std::string>{"known!"}), true);
            ASSERT_EQ(run.error, "") << fetch;
            EXPECT_EQ(run.writes, c.writes) << fetch;
            EXPECT_EQ(run.recNumMess, 2);
            // Row 2 shows message 3: the rows close up over the skipped message and leave no gap.
            EXPECT_EQ(run.rows, (std::vector<std::string>{"Subject 1|Body 1\r\n", "Subject 3|Body 3\r\n"}));
            EXPECT_EQ(run.outcome.numbers, (std::vector<int>{1, 3}));
            // Runs parallel to numbers, so uids[1] belongs to server message 3. The id of the
            // skipped message is not among them.
            EXPECT_EQ(run.outcome.uids, (std::vector<std::string>{"AAA-1", longestId}));
            ASSERT_EQ(run.outcome.skipped.size(), 1u);
            EXPECT_EQ(run.outcome.skipped[0].message, 2);
            EXPECT_EQ(run.outcome.skipped[0].uid, "known!");
            EXPECT_EQ(run.outcome.deleted, (std::vector<int>{1, 3}));
            EXPECT_EQ(run.outcome.uidsUnavailable, "");
            ASSERT_FALSE(run.progress.empty());
            EXPECT_EQ(run.progress.front().messages, 2) << "progress counts the new messages only";
        }
    }
}

// One control for every retrieval: the ids the first call reported are given back between the
// calls, and the second call downloads only what came since. The ids cannot change under a
// retrieval (nor while FlgBusy is true); std::nullopt stops the asking.
TEST(Uidl, KnownIdsChangeBetweenCallsOnOneControl) {
    // An empty set and not nullopt, so the first call already sends UIDL and reports ids that can
    // be given back.
    Options options = With(MessageRetrieval::retr, Pipelining::off, std::set<std::string>{});
    std::vector<Errc> refusedDuringRetrieval;
    // The callback is part of the options the control is built from, so it reaches the control
    // through this pointer. It has to be set before the first GetMail.
    ScriptedControl* running = nullptr;
    options.progress = [&](const Progress&) {
        try {
            (*running)->SetKnownUids(std::nullopt);
        } catch (const Error& e) {
            // Only a refusal is recorded. Had SetKnownUids been accepted, nothing would be added,
            // which the check for an empty list below catches.
            refusedDuringRetrieval.push_back(static_cast<Errc>(e.code().value()));
        }
    };
    ScriptedControl ctl(2s, options);
    running = &ctl;
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    // Each GetMail opens a new connection and takes the next server, so the three scripts stand in
    // the order of the three calls. FlgDelete is not set, and no script expects a DELE.
    ctl.network->AddServer(Server{{MailText(1), MailText(2)}, UidlReply({"a", "b"}), {1, 2}}.Build());
    ctl.network->AddServer(
        Server{{MailText(1), MailText(2), MailText(3)}, UidlReply({"a", "b", "c"}), {3}}.Build());
    ctl.network->AddServer(Server{{MailText(1)}, std::nullopt, {1}}.Build());

    ctl->GetMail();
    // Taken as a copy, because the next GetMail brings an outcome of its own while these ids are
    // still needed to build the new set.
    const std::vector<std::string> seen = ctl->LastRetrievalOutcome().uids;
    ASSERT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    ASSERT_FALSE(refusedDuringRetrieval.empty());
    // The number of progress reports is not fixed, so the list is compared with one of the same
    // length made of busy alone.
    EXPECT_EQ(refusedDuringRetrieval, std::vector<Errc>(refusedDuringRetrieval.size(), Errc::busy))
        << "refused while the retrieval runs";

    // Set by hand with no retrieval running: the flag alone is enough for the refusal.
    ctl->FlgBusy = true;
    // EXPECT_THROW sees only the type of the exception. The inner catch checks the code and throws
    // again so that the outer check still gets its Error.
    EXPECT_THROW(
        {
            try {
                ctl->SetKnownUids(std::nullopt);
            } catch (const Error& e) {
                EXPECT_EQ(e.code(), make_error_code(Errc::busy));
                throw;
            }
        },
        Error);
    // Has to be cleared before the next line, which would otherwise be refused as busy too.
    ctl->FlgBusy = false;

    // With "a" and "b" known, the second server's listing of "a", "b" and "c" leaves only message
    // 3 to fetch.
    ctl->SetKnownUids(std::set<std::string>(seen.begin(), seen.end()));
    ctl->GetMail();
    // Connections count from 0, so this is the second call.
    EXPECT_EQ(ctl.network->Sent(1), kLogin + "STAT \r\nUIDL\r\nRETR 3\r\nQUIT\r\n");
    ASSERT_EQ(ctl->recNumMess, 1);
    ctl->SetMessNum(1);
    EXPECT_EQ(ctl->recSubject, "Subject 3");
    const RetrievalOutcome& second = ctl->LastRetrievalOutcome();
    // The only row is row 1, but its server number is 3.
    EXPECT_EQ(second.numbers, (std::vector<int>{3}));
    EXPECT_EQ(second.uids, (std::vector<std::string>{"c"}));
    ASSERT_EQ(second.skipped.size(), 2u);
    EXPECT_EQ(second.skipped[1].uid, "b");

    ctl->SetKnownUids(std::nullopt);
    ctl->GetMail();
    // With nullopt there is no UIDL, so message 1 comes down again although an earlier call had
    // already fetched it.
    EXPECT_EQ(ctl.network->Sent(2), kLogin + "STAT \r\nRETR 1\r\nQUIT\r\n");
    EXPECT_TRUE(ctl->LastRetrievalOutcome().uids.empty());
}

// Without FlgDelete each downloaded message is listed as kept. Message 1 is known and so was never
// a candidate; rows 1 and 2 must appear as 2 and 3, since row numbers would point a host at the
// wrong messages.
TEST(Uidl, KeptMessagesAreNamedByTheirServerNumbers) {
    const Script script =
        Server{{MailText(1), MailText(2), MailText(3)}, UidlReply({"a", "b", "c"}), {2, 3}}.Build();
    const Outcome run = Retrieve(script, With(MessageRetrieval::retr, Pipelining::off, std::set<std::string>{"a"}), false);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(Kept(run.outcome), (std::vector<int>{2, 3}));
    EXPECT_TRUE(run.outcome.deleted.empty());
}

// Nothing new: QUIT follows the listing, and nothing is deleted although FlgDelete is true.
// Pipelined, an empty mailbox still has its UIDL reply read before QUIT.
TEST(Uidl, NothingNewQuitsWithoutDeleting) {
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        std::vector<std::string> uids;
        Pipelining pipelining;
        // One at a time, a STAT count of 0 is known before UIDL would go out, so it is not sent.
        // Pipelined, UIDL leaves together with STAT, before the count is known.
        std::string sent;
    } cases[] = {
        {"every id known", {MailText(1), MailText(2)}, {"a", "b"}, Pipelining::off,
         kLogin + "STAT \r\nUIDL\r\nQUIT\r\n"},
        {"every id known, pipelined", {MailText(1), MailText(2)}, {"a", "b"}, Pipelining::on,
         kLogin + "STAT \r\nUIDL\r\nQUIT\r\n"},
        {"an empty mailbox: no UIDL", {}, {}, Pipelining::off, kLogin + "STAT \r\nQUIT\r\n"},
        {"an empty mailbox, pipelined", {}, {}, Pipelining::on, kLogin + "STAT \r\nUIDL\r\nQUIT\r\n"},
    };
    for (const Case& c : cases) {
        Server server{c.messages, UidlReply(c.uids), {}};
        // The script may only hold commands the client will send, so the UIDL step is dropped
        // where the expected bytes have none.
        if (c.sent.find("UIDL") == std::string::npos) server.uidl.reset();
        const Outcome run =
            Retrieve(server.Build(), With(MessageRetrieval::retr, c.pipelining, std::set<std::string>{"a", "b"}), true);
        ASSERT_EQ(run.error, "") << c.name;
        EXPECT_EQ(run.sent, c.sent) << c.name;
        EXPECT_EQ(run.recNumMess, 0) << c.name;
        EXPECT_EQ(run.outcome.state, RetrievalOutcome::State::done) << c.name;
        // Every listed message is accounted for as skipped: two where the ids are known, none in
        // the empty mailbox.
        EXPECT_EQ(run.outcome.skipped.size(), c.messages.size()) << c.name;
        EXPECT_TRUE(run.outcome.deleted.empty() && run.outcome.kept.empty()) << c.name;
    }
}

// A refused UIDL is no error. The known id "a" cannot be matched to a message, so both are
// fetched, and with FlgDelete both are deleted because RETR brought them whole.
TEST(Uidl, AServerWithoutIdsGetsEveryMessageDownloaded) {
    for (Pipelining pipelining : {Pipelining::off, Pipelining::on}) {
        const Script script = Server{{MailText(1), MailText(2)}, "-ERR unknown command\r\n", {1, 2}, "RETR",
                                     std::vector<int>{1, 2}}
                                  .Build();
        const Outcome run = Retrieve(script, With(MessageRetrieval::retr, pipelining, std::set<std::string>{"a"}), true);
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.sent, kLogin + "STAT \r\nUIDL\r\nRETR 1\r\nRETR 2\r\nDELE 1\r\nDELE 2\r\nQUIT\r\n");
        EXPECT_EQ(run.recNumMess, 2);
        EXPECT_EQ(run.outcome.numbers, (std::vector<int>{1, 2}));
        // Left empty, so a host has no ids to store from this run; uidsUnavailable carries the
        // server's own words.
        EXPECT_TRUE(run.outcome.uids.empty());
        EXPECT_EQ(run.outcome.uidsUnavailable, "the server refused UIDL: -ERR unknown command");
        EXPECT_EQ(run.outcome.deleted, (std::vector<int>{1, 2}));
    }
}

// A listing that does not say which id each of the three messages has ends the retrieval before
// any message is downloaded, and without DELE.
TEST(Uidl, AMalformedListingIsAProtocolError) {
    Limits limits;
    // Keeps two cases apart. An id of 71 makes a line of 73 characters, which fits and fails as a
    // bad id; an id of 90 makes 92 and fails on the line length.
    limits.replyLine = 80;
    // The message limit also bounds the listing. The case without an end sends 400 characters in
    // one line, beyond both limits, and the listing limit is the one reported.
    limits.message = 300;
    struct Case {
        const char* name;
        std::string reply;
        Errc code;
        // Part of the expected message only; the whole text also holds words that do not matter to
        // the case.
        const char* says;
    } cases[] = {
        {"an id of 71 characters", "+OK\r\n1 a\r\n2 " + std::string(71, 'x') + "\r\n3 c\r\n.\r\n", Errc::protocol_error,
         "a UIDL line that is not a message number, a blank and an id"},
        {"an id with a blank", "+OK\r\n1 a\r\n2 b c\r\n3 c\r\n.\r\n", Errc::protocol_error, "not a message number"},
        {"an id with a tab", "+OK\r\n1 a\r\n2 b\tc\r\n3 c\r\n.\r\n", Errc::protocol_error, "not a message number"},
        {"an empty id", "+OK\r\n1 a\r\n2 \r\n3 c\r\n.\r\n", Errc::protocol_error, "not a message number"},
        {"no blank", "+OK\r\n1 a\r\n2\r\n3 c\r\n.\r\n", Errc::protocol_error, "not a message number"},
        {"no number", "+OK\r\n1 a\r\nb b\r\n3 c\r\n.\r\n", Errc::protocol_error, "not a message number"},
        {"message 0", "+OK\r\n0 z\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n", Errc::protocol_error,
         "for a message that STAT did not count (3)"},
        {"message 4 of 3", "+OK\r\n1 a\r\n2 b\r\n3 c\r\n4 d\r\n.\r\n", Errc::protocol_error,
         "for a message that STAT did not count (3)"},
        {"message 2 twice", "+OK\r\n1 a\r\n2 b\r\n2 c\r\n.\r\n", Errc::protocol_error, "names message 2 twice"},
        {"message 3 left out", "+OK\r\n1 a\r\n2 b\r\n.\r\n", Errc::protocol_error, "a UIDL listing without message 3"},
        {"no status line", "1 a\r\n2 b\r\n3 c\r\n.\r\n", Errc::protocol_error, "a reply to UIDL that is no status line"},
        {"a reply after the listing", UidlReply({"a", "b", "c"}) + "+OK\r\n", Errc::protocol_error,
         "bytes that answer no command"},
        {"a line beyond the line limit", "+OK\r\n1 a\r\n2 " + std::string(90, 'x') + "\r\n3 c\r\n.\r\n",
         Errc::limit_exceeded, "a reply line longer than 80 bytes"},
        {"a listing without end", "+OK\r\n" + std::string(400, '1') + "\r\n", Errc::limit_exceeded,
         "a UIDL listing longer than 300 bytes"},
    };
    for (const Case& c : cases) {
        for (Pipelining pipelining : {Pipelining::off, Pipelining::on}) {
            // The RETR and DELE steps are there to be reached if a bad listing were accepted; the
            // check of the sent bytes shows that they are not.
            const Script script =
                Server{{MailText(1), MailText(2), MailText(3)}, c.reply, {1, 2, 3}, "RETR", std::vector<int>{1, 2, 3}}
                    .Build();
            // The empty set makes the client ask for ids while knowing none, so no message is
            // skipped and a failure comes from the listing itself.
            Options options = With(MessageRetrieval::retr, pipelining, std::set<std::string>{});
            options.limits = limits;
            const Outcome run = Retrieve(script, options, true, 200ms);
            EXPECT_EQ(run.code, c.code) << c.name << ": " << run.error;
            EXPECT_NE(run.error.find(c.says), std::string::npos) << c.name << ": " << run.error;
            // QUIT still goes out after the error. The text is the same for both modes, as the
            // shared write of STAT and UIDL does not show in it.
            EXPECT_EQ(run.sent, kLogin + "STAT \r\nUIDL\r\nQUIT\r\n") << c.name;
            EXPECT_EQ(run.outcome.state, RetrievalOutcome::State::failed) << c.name;
            EXPECT_EQ(run.recNumMess, 0) << c.name;
        }
    }
}

}  // namespace
}  // namespace tessaline::testing
