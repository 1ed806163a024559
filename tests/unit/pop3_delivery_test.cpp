// Delivery on the scripted network: each message reaches the target whole before any DELE goes
// out, only what was delivered is deleted, the table keeps headers, expired ids are deleted
// without a download, and a target that throws or fails deletes nothing of its own.

#include <gtest/gtest.h>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

// What the target saw, and what had gone out on the wire by then.
struct Handed {
    int number;
    std::string uid;
    std::string text;
    std::string sentBefore;
};

struct DeliveryRun {
    std::string error;
    std::vector<Handed> handed;
    std::vector<std::string> writes;
    RetrievalOutcome outcome;
    Integer recNumMess = 0;
    std::vector<std::string> shown;  // Subject | recMessage of each row
};

// `refuse`: the server numbers whose delivery fails.
DeliveryRun RetrieveInto(const Script& script, Options options, bool flgDelete, std::set<int> refuse = {}) {
    DeliveryRun run;
    ScriptedControl* control = nullptr;  // the control under test, once it is made
    options.deliver = [&run, &control, refuse](const IncomingMessage& message) {
        run.handed.push_back({message.number, std::string(message.uid), std::string(message.text), control->network->Sent()});
        if (refuse.contains(message.number)) return DeliveryResult{false, "the disk is full"};
        return DeliveryResult{true, "box/" + std::to_string(message.number)};
    };
    ScriptedControl withTarget(2s, options);
    control = &withTarget;
    withTarget->LocalEmailAddress = "alice@example.com";
    withTarget->LocalPassword = "secret";
    withTarget->FlgDelete = flgDelete;
    withTarget.network->AddServer(script);
    try {
        withTarget->GetMail();
    } catch (const Error& e) {
        run.error = e.what();
    }
    run.outcome = withTarget->LastRetrievalOutcome();
    run.writes = withTarget.network->Connections().at(0)->writes;
    run.recNumMess = withTarget->recNumMess;
    for (int n = 1; n <= withTarget->recNumMess; ++n) {
        withTarget->SetMessNum(static_cast<Integer>(n));
        run.shown.push_back(withTarget->recSubject + "|" + withTarget->recMessage);
    }
    EXPECT_FALSE(withTarget->FlgBusy.IsTrue());
    return run;
}

Options Delivering(MessageRetrieval retrieval, Pipelining pipelining, std::optional<std::set<std::string>> known = {}) {
    Options options;
    options.retrieval = retrieval;
    options.pipelining = pipelining;
    options.knownUids = std::move(known);
    return options;
}

std::vector<int> KeptNumbers(const RetrievalOutcome& outcome) {
    std::vector<int> kept;
    for (const auto& k : outcome.kept) kept.push_back(k.message);
    return kept;
}

// Message 2 has a body line that begins with a dot, doubled on the wire.
const std::vector<std::string> kMessages{MailText(1), MailText(2, "..dotted\r\nplain\r\n"), MailText(3)};

TEST(Delivery, EachMessageWholeBeforeAnyDeleteAndOnlyTheDeliveredGo) {
    const Script script = ListedServer{kMessages, {}, {1, 2, 3}, "RETR", std::vector<int>{1, 3}}.Build();
    for (Pipelining pipelining : {Pipelining::off, Pipelining::on}) {
        for (const Script& variant : {script, net::SplitIntoBytes(script)}) {
            const DeliveryRun run = RetrieveInto(variant, Delivering(MessageRetrieval::retr, pipelining), true, {2});
            ASSERT_EQ(run.error, "");
            ASSERT_EQ(run.handed.size(), 3u);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(run.handed[i].number, static_cast<int>(i + 1));
                EXPECT_EQ(run.handed[i].sentBefore.find("DELE"), std::string::npos) << "no DELE before every delivery";
            }
            EXPECT_EQ(run.handed[1].text, MailText(2, ".dotted\r\nplain\r\n")) << "as the server holds it, dots undoubled";
            EXPECT_EQ(run.writes.back(), "QUIT\r\n");
            EXPECT_EQ(run.outcome.deleted, (std::vector<int>{1, 3}));
            EXPECT_EQ(KeptNumbers(run.outcome), std::vector<int>{2});
            EXPECT_NE(run.outcome.kept.at(0).reason.find("the disk is full"), std::string::npos);
            ASSERT_EQ(run.outcome.deliveries.size(), 3u);
            EXPECT_FALSE(run.outcome.deliveries[1].delivered);
            EXPECT_EQ(run.outcome.deliveries[2].detail, "box/3");
            // The table keeps the headers: the fields show, the body is where the target put it.
            EXPECT_EQ(run.shown, (std::vector<std::string>{"Subject 1|", "Subject 2|", "Subject 3|"}));
        }
    }
}

// A store that makes its messages durable in one step (a Maildir's folder sync) takes it once,
// after the last delivery and before the first DELE; where it fails, nothing delivered is
// deleted.
TEST(Delivery, TheStoresSyncStepComesBeforeAnyDelete) {
    for (bool syncFails : {false, true}) {
        const Script script = ListedServer{kMessages, {}, {1, 2, 3}, "RETR", syncFails ? std::vector<int>{} : std::vector<int>{1, 2, 3}}.Build();
        ScriptedControl* control = nullptr;
        std::vector<std::string> steps;  // "deliver N" and "sync", each with whether a DELE had gone out
        Options options = Delivering(MessageRetrieval::retr, Pipelining::on);
        auto deleSent = [&control] { return control->network->Sent().find("DELE") != std::string::npos; };
        options.deliver = DeliveryTarget(
            [&](const IncomingMessage& m) {
                steps.push_back("deliver " + std::to_string(m.number) + (deleSent() ? " after DELE" : ""));
                return DeliveryResult{true, "kept"};
            },
            [&]() -> std::string {
                steps.push_back(std::string("sync") + (deleSent() ? " after DELE" : ""));
                return syncFails ? "cannot sync the folder: Input/output error" : "";
            });
        ScriptedControl ctl(2s, options);
        control = &ctl;
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = "secret";
        ctl->FlgDelete = true;
        ctl.network->AddServer(script);
        ASSERT_NO_THROW(ctl->GetMail());
        EXPECT_EQ(steps, (std::vector<std::string>{"deliver 1", "deliver 2", "deliver 3", "sync"}));
        const RetrievalOutcome& outcome = ctl->LastRetrievalOutcome();
        EXPECT_EQ(outcome.deleted.size(), syncFails ? 0u : 3u);
        if (syncFails) {
            ASSERT_EQ(outcome.kept.size(), 3u);
            EXPECT_NE(outcome.kept[0].reason.find("could not make it durable: cannot sync"), std::string::npos);
        }
    }
}

// TOP may cut a long message: it never reaches the store (which would keep part of it), is
// never deleted, and the outcome's row says so, so that a host does not count it as seen.
TEST(Delivery, AMessageTopMayHaveCutIsNeitherDeliveredNorDeleted) {
    const std::vector<std::string> messages{MailText(1), MailText(2, Lines(700))};
    Pop3Mailbox box{messages, true};
    Script script = Pop3Server(box);
    script.steps.erase(script.steps.end() - 2);  // no DELE 2: only message 1 goes
    const DeliveryRun run = RetrieveInto(script, Delivering(MessageRetrieval::top, Pipelining::off), true);
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.handed.size(), 1u);
    EXPECT_EQ(run.handed[0].number, 1);
    EXPECT_EQ(run.outcome.deleted, std::vector<int>{1});
    EXPECT_EQ(run.outcome.mayBeCut, (std::vector<bool>{false, true}));
    ASSERT_EQ(run.outcome.deliveries.size(), 2u);
    EXPECT_FALSE(run.outcome.deliveries[1].delivered);
    EXPECT_NE(run.outcome.deliveries[1].detail.find("may have been cut"), std::string::npos);
}

// Expired ids are deleted unseen, with FlgDelete or without; the rows hold the new messages.
TEST(Delivery, ExpiredIdsAreDeletedWithoutADownload) {
    const std::vector<std::string> uids{"old-1", "new-2", "seen-3"};
    for (bool flgDelete : {false, true}) {
        for (Pipelining pipelining : {Pipelining::off, Pipelining::on}) {
            std::vector<int> deletions{1};
            if (flgDelete) deletions.push_back(2);
            const Script script = ListedServer{kMessages, UidlReply(uids), {2}, "RETR", deletions}.Build();
            Options options = Delivering(MessageRetrieval::retr, pipelining, std::set<std::string>{"old-1", "seen-3"});
            options.expiredUids = {"old-1"};
            const DeliveryRun run = RetrieveInto(script, options, flgDelete);
            ASSERT_EQ(run.error, "") << flgDelete;
            ASSERT_EQ(run.handed.size(), 1u);
            EXPECT_EQ(run.handed[0].uid, "new-2");
            EXPECT_EQ(run.recNumMess, 1);
            ASSERT_EQ(run.outcome.expired.size(), 1u);
            EXPECT_EQ(run.outcome.expired[0].uid, "old-1");
            EXPECT_EQ(run.outcome.deleted, deletions);
            ASSERT_EQ(run.outcome.skipped.size(), 1u);
            EXPECT_EQ(run.outcome.skipped[0].uid, "seen-3");
        }
    }
    // Nothing new at all: the expired message still goes.
    const Script script = ListedServer{{MailText(1)}, UidlReply({"old-1"}), {}, "RETR", std::vector<int>{1}}.Build();
    Options options = Delivering(MessageRetrieval::retr, Pipelining::off, std::set<std::string>{"old-1"});
    options.expiredUids = {"old-1"};
    const DeliveryRun run = RetrieveInto(script, options, false);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.outcome.deleted, std::vector<int>{1});
}

// A size limit: LIST after the ids, a message over the limit left on the server and reported,
// or, where asked, only its header fetched (a row that is never delivered nor deleted). A server
// that refuses LIST gets everything fetched, and the outcome says why.
TEST(Delivery, MessagesOverTheSizeLimitStayOnTheServer) {
    const std::string listing = "+OK 3 messages\r\n1 120\r\n2 900000\r\n3 130\r\n.\r\n";
    for (bool headers : {false, true}) {
        Script script;
        auto& steps = script.steps;
        steps.push_back({"", {"+OK ready\r\n"}});
        steps.push_back({"USER alice", {"+OK\r\n"}});
        steps.push_back({"PASS secret", {"+OK\r\n"}});
        steps.push_back({"STAT ", {"+OK 3 900250\r\n"}});
        steps.push_back({"UIDL", {UidlReply({"a", "b", "c"})}});
        steps.push_back({"LIST", {listing}});
        steps.push_back({"RETR 1", {TopReply(kMessages[0])}});
        if (headers) steps.push_back({"TOP 2 0", {TopReply("Subject: Subject 2\r\n\r\n")}});
        steps.push_back({"RETR 3", {TopReply(kMessages[2])}});
        steps.push_back({"DELE 1", {"+OK\r\n"}});
        steps.push_back({"DELE 3", {"+OK\r\n"}});
        steps.push_back({"QUIT", {"+OK\r\n"}, ScriptStep::Then::close});
        Options options = Delivering(MessageRetrieval::retr, Pipelining::off, std::set<std::string>{});
        options.maxMessageSize = 1000;
        options.headersOfLarge = headers;
        const DeliveryRun run = RetrieveInto(script, options, true);
        ASSERT_EQ(run.error, "") << headers;
        EXPECT_EQ(run.outcome.deleted, (std::vector<int>{1, 3}));
        ASSERT_EQ(run.outcome.tooLarge.size(), 1u);
        EXPECT_EQ(run.outcome.tooLarge[0].message, 2);
        EXPECT_EQ(run.outcome.tooLarge[0].size, 900000u);
        EXPECT_EQ(run.handed.size(), 2u) << "the large one is never handed to the store";
        EXPECT_EQ(run.shown.size(), headers ? 3u : 2u);
        if (headers) {
            EXPECT_EQ(run.shown[1], "Subject 2|");
        }
    }
    Script refusing = ListedServer{kMessages, UidlReply({"a", "b", "c"}), {1, 2, 3}, "RETR", {}}.Build();
    refusing.steps.insert(refusing.steps.begin() + 5, ScriptStep{"LIST", {"-ERR not today\r\n"}});
    Options options = Delivering(MessageRetrieval::retr, Pipelining::off, std::set<std::string>{});
    options.maxMessageSize = 1000;
    const DeliveryRun run = RetrieveInto(refusing, options, false);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.handed.size(), 3u);
    EXPECT_NE(run.outcome.sizesUnavailable.find("-ERR not today"), std::string::npos);
}

// Two messages under one id: no id tells them apart, so neither is left alone as known nor
// deleted as expired; both come, and the outcome says why the ids were not used.
TEST(Delivery, AnIdListedTwiceIsUsedForNothing) {
    const Script script =
        ListedServer{kMessages, UidlReply({"same", "same", "other"}), {1, 2, 3}, "RETR", std::vector<int>{1, 2, 3}}.Build();
    Options options = Delivering(MessageRetrieval::retr, Pipelining::off, std::set<std::string>{"same"});
    options.expiredUids = {"other"};
    const DeliveryRun run = RetrieveInto(script, options, true);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.handed.size(), 3u);
    EXPECT_TRUE(run.outcome.expired.empty());
    EXPECT_TRUE(run.outcome.skipped.empty());
    EXPECT_NE(run.outcome.uidsUnavailable.find("\"same\" for two messages"), std::string::npos) << run.outcome.uidsUnavailable;
    for (const auto& delivery : run.outcome.deliveries) EXPECT_EQ(delivery.uid, "");
}

// A target that throws ends the retrieval at once: QUIT without a DELE, so the server keeps
// every message, and the exception reaches GetMail's caller.
TEST(Delivery, ATargetThatThrowsDeletesNothing) {
    // One at a time, RETR 3 is out before message 2 is delivered.
    const Script script = ListedServer{kMessages, {}, {1, 2, 3}, "RETR", {}}.Build();
    Options options = Delivering(MessageRetrieval::retr, Pipelining::off);
    int calls = 0;
    options.deliver = [&calls](const IncomingMessage&) -> DeliveryResult {
        if (++calls == 2) throw std::runtime_error("the store went away");
        return {true, ""};
    };
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    ctl->FlgDelete = true;
    ctl.network->AddServer(script);
    EXPECT_THROW(ctl->GetMail(), std::runtime_error);
    EXPECT_EQ(ctl.network->Sent().find("DELE"), std::string::npos);
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    EXPECT_EQ(ctl->LastRetrievalOutcome().state, RetrievalOutcome::State::failed);
}

// The target may destroy the control that called it: GetMail returns without touching it.
TEST(Delivery, ATargetMayDestroyTheControl) {
    const Script script = ListedServer{kMessages, {}, {1, 2}, "RETR", {}}.Build();
    auto holder = std::make_unique<std::optional<ScriptedControl>>();
    Options options = Delivering(MessageRetrieval::retr, Pipelining::off);
    options.deliver = [&holder](const IncomingMessage& message) {
        const std::string copy(message.text);
        holder->reset();
        EXPECT_EQ(copy, std::string(message.text)) << "the message outlives the control";
        return DeliveryResult{true, ""};
    };
    holder->emplace(2s, options);
    (**holder)->LocalEmailAddress = "alice@example.com";
    (**holder)->LocalPassword = "secret";
    (**holder).network->AddServer(script);
    Qorvane& ctl = *(**holder).control;
    EXPECT_NO_THROW(ctl.GetMail());
    EXPECT_FALSE(holder->has_value());
}

}  // namespace
}  // namespace tessaline::testing
