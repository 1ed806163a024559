// The control as a component: the two conversations side by side, the thread rule, and host
// code that destroys the control or throws from inside a callback.

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// The properties are plain public data of the automation types; everything else is one pointer.
static_assert(std::is_same_v<decltype(Qorvane::recNumMess), Integer>);
static_assert(std::is_same_v<decltype(Qorvane::FlgBusy), Boolean>);
static_assert(std::is_same_v<decltype(Qorvane::recCompleteMessage), Variant>);
static_assert(std::is_member_object_pointer_v<decltype(&Qorvane::LocalEmailAddress)>);
// Repeats the properties of Qorvane with a plain pointer at the end, so that the compiler works
// out the size, padding included, for the comparison below. A property added to the control has to
// be added here too.
struct PublicLayout {
    std::string LocalEmailAddress, RemoteEmailAddress, LocalPassword;
    Integer recNumMess;
    std::string recDate, recFrom, recSubject, recMessage;
    Variant recCompleteMessage;
    std::string sendSubject, sendMessage;
    Boolean FlgBusy, FlgDelete;
    void* impl;
};
static_assert(sizeof(Qorvane) == sizeof(PublicLayout), "nothing but the properties and one pointer");
// The tests below pass an Integer variable; this one makes sure that a literal is accepted as
// well.
static_assert(requires(Qorvane& ctl) { ctl.SetMessNum(1); }, "SetMessNum takes a number as it is written");
// True is stored as -1 in two bytes, and IsTrue() is not a test for non-zero: a raw 1 does not
// count as true.
static_assert(sizeof(Boolean) == 2 && Boolean(true).Raw() == -1 && !Boolean::FromRaw(1).IsTrue());

// What the client sends for the subject "s" and text "t" that Component sets. The text follows the
// Subject line directly, and the transcript ends with QUIT. A change to Component's values has to
// be made here too.
const std::string kSmtpTranscript =
    "HELO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"
    "Subject: s\r\nt\r\n.\r\nQUIT\r\n";

// A scripted control with its properties filled in. The two addresses must equal kSender and
// kRecipient, because AcceptingServer expects them in its MAIL FROM and RCPT TO steps.
struct Component : ScriptedControl {
    explicit Component(std::chrono::milliseconds timeout = 2s, Options options = {})
        : ScriptedControl(timeout, std::move(options)) {
        control->LocalEmailAddress = "alice@example.com";
        control->RemoteEmailAddress = "bob@example.org";
        control->LocalPassword = "secret";
        control->sendSubject = "s";
        control->sendMessage = "t";
    }
};

// Two messages whose subjects are "Subject 1" and "Subject 2". After GetMail the control shows the
// first, so the tests expect a count of 2 and "Subject 1".
const Pop3Mailbox kTwo{{MailText(1), MailText(2)}};

TEST(Overlapping, GetMailDuringASendKeepsFlgBusyUntilTheSendEnds) {
    // The SMTP server never answers QUIT: the send ends only with the time-out, long after
    // the retrieval.
    Component ctl(300ms);
    // Servers are used in the order they were added. The send connects first and gets number 0,
    // the retrieval gets number 1.
    ctl.network->AddServer(AcceptingServer("mail.example.com", Then::wait));
    ctl.network->AddServer(Pop3Server(kTwo));
    ctl->SendMail();
    ctl->GetMail();
    // GetMail returns with the retrieval complete, whereas SendMail returned with its conversation
    // still open. That is why the count can be checked before the event loop is run again.
    EXPECT_EQ(ctl->recNumMess, 2);
    EXPECT_TRUE(ctl->FlgBusy.IsTrue()) << "the send is still under way";
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_EQ(ctl.network->Sent(0), kSmtpTranscript);
    EXPECT_EQ(ctl.network->Sent(1), Pop3Transcript(kTwo));
    // The server had already accepted the message after the final ".", so the missing answer to
    // QUIT does not turn the send into a failure.
    EXPECT_TRUE(ctl->LastSendOutcome().Sent()) << ctl->LastSendOutcome().message;
}

TEST(Overlapping, ASecondSendDuringASendIsBusyAndChangesNothing) {
    Component ctl;
    ctl.network->AddServer(AcceptingServer());
    ctl.network->AddServer(AcceptingServer());
    ctl->SendMail();
    // FlgBusy is public and the host may write to it. With false in it, the check after the
    // refused call shows that the refusal did not set it to true.
    ctl->FlgBusy = false;  // whatever the host wrote stays
    try {
        ctl->SendMail();
        ADD_FAILURE() << "a second SendMail during a send must fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Errc::busy);
        EXPECT_NE(std::string(e.what()).find("under way"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    EXPECT_EQ(ctl->LastSendOutcome().state, SendOutcome::State::in_progress);
    // RunUntilIdle loops while FlgBusy is true, so with false it would return at once, before the
    // first send had ended.
    ctl->FlgBusy = true;  // the send's end clears it again
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_TRUE(ctl->LastSendOutcome().Sent()) << ctl->LastSendOutcome().message;
    ASSERT_EQ(ctl.network->Connections().size(), 1u) << "the first send kept its connection";
    EXPECT_EQ(ctl.network->Sent(0), kSmtpTranscript);

    ctl->SendMail();  // once the first has ended, the next goes out
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_EQ(ctl.network->Sent(1), kSmtpTranscript);
}

TEST(Overlapping, SendMailFromAHostEventDuringGetMail) {
    Component ctl;
    Script pop3 = Pop3Server(kTwo);
    // Step 3 comes after the answer to the password, so the send begins in the middle of the
    // retrieval. GetMail connected first, which makes the POP3 server number 0 and the SMTP server
    // number 1.
    pop3.steps[3].before = [&] { ctl->SendMail(); };  // a button handler during the wait
    ctl.network->AddServer(pop3);
    ctl.network->AddServer(AcceptingServer());
    ctl->GetMail();
    EXPECT_EQ(ctl->recNumMess, 2);
    // GetMail may return before the nested send is through; this runs the send to its end.
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_EQ(ctl.network->Sent(0), Pop3Transcript(kTwo));
    EXPECT_EQ(ctl.network->Sent(1), kSmtpTranscript);
    EXPECT_TRUE(ctl->LastSendOutcome().Sent());
    // The send left the properties of the retrieved message alone.
    EXPECT_EQ(ctl->recSubject, "Subject 1");
}

TEST(Overlapping, AFailedRetrievalLeavesTheNextSendWhole) {
    Component ctl;
    Script refusing = Pop3Server(kTwo);
    // Step 2 answers the password. Cutting the script to three steps drops the rest of the mailbox
    // conversation, and the step added after it expects the client to say QUIT after the refusal.
    refusing.steps[2].reply = {"-ERR wrong password\r\n"};
    refusing.steps.resize(3);
    refusing.steps.push_back({"QUIT", {"+OK\r\n"}, Then::close});
    ctl.network->AddServer(refusing);
    ctl.network->AddServer(AcceptingServer());
    EXPECT_THROW(ctl->GetMail(), Error);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_EQ(ctl.network->Sent(1), kSmtpTranscript) << "the QUIT of POP3 is not the last command of SMTP";
    EXPECT_TRUE(ctl->LastSendOutcome().Sent());
}

// Calls each method on the calling thread; for each, the method and what it threw: the
// message of a wrong_thread error, "wrong code" for any other error, "no error" for none.
std::vector<std::pair<std::string, std::string>> CallEveryMethod(Qorvane& ctl) {
    std::vector<std::pair<std::string, std::string>> errors;
    // Catches the error inside the attempt, so that one refused method does not keep the next from
    // being tried and no exception leaves the thread, which would end the program.
    auto attempt = [&](const char* method, auto call) {
        try {
            call();
            errors.push_back({method, "no error"});
        } catch (const Error& e) {
            errors.push_back({method, e.code() == Errc::wrong_thread ? e.what() : "wrong code"});
        }
    };
    attempt("SendMail", [&] { ctl.SendMail(); });
    attempt("GetMail", [&] { ctl.GetMail(); });
    Integer one = 1;
    attempt("SetMessNum", [&] { ctl.SetMessNum(one); });
    return errors;
}

void ExpectRefusedUntouched(Component& ctl, const std::vector<std::pair<std::string, std::string>>& errors) {
    // The loop needs a filled list: with an empty one it would check nothing and pass. A failed
    // ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& [method, message] : errors)
        EXPECT_EQ(message.find(method + " was called on a thread other than the one that created the control"), 0u)
            << message;
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    // The calling tests have servers waiting on the network, so a method that got past the thread
    // check could have connected, and the connection would show here.
    EXPECT_TRUE(ctl.network->Connections().empty());
    EXPECT_EQ(ctl->LastSendOutcome().state, SendOutcome::State::none);
    EXPECT_EQ(ctl->recNumMess, 0);
}

TEST(ThreadRule, MethodsFromAnotherThreadFailAndChangeNothing) {
    Component ctl;
    ctl.network->AddServer(Pop3Server(kTwo));
    std::vector<std::pair<std::string, std::string>> errors;  // method, message
    std::thread other([&] { errors = CallEveryMethod(*ctl); });
    // The join also makes it correct to read errors here, since the other thread has finished
    // writing to it.
    other.join();
    ExpectRefusedUntouched(ctl, errors);
    ctl->GetMail();  // on its own thread it works
    EXPECT_EQ(ctl->recNumMess, 2);
}

// A thread that begins after the creator was joined may get the creator's std::thread::id (glibc
// hands out the same one at once); it is another thread all the same.
TEST(ThreadRule, AThreadWithTheIdOfTheEndedCreatorIsAnotherThread) {
    std::unique_ptr<Component> ctl;
    std::thread::id creator;
    // The control is made on a thread that has ended by the time join returns. From then on, no
    // running thread is its creator, not even the one that runs this test.
    std::thread([&] {
        ctl = std::make_unique<Component>();
        creator = std::this_thread::get_id();
    }).join();
    ctl->network->AddServer(AcceptingServer());
    ctl->network->AddServer(Pop3Server(kTwo));

    bool sameId = false;
    std::vector<std::pair<std::string, std::string>> errors;
    // Each thread is joined before the next begins, so the id can come round again. Only a thread
    // that got the creator's id calls the methods; the others return at once. After 200 tries
    // without a match the test is skipped.
    for (int tries = 0; tries < 200 && !sameId; ++tries) {
        std::thread([&] {
            if (std::this_thread::get_id() != creator) return;
            sameId = true;
            errors = CallEveryMethod(**ctl);
        }).join();
    }
    if (!sameId) GTEST_SKIP() << "no new thread got the id of the ended one";
    ExpectRefusedUntouched(*ctl, errors);
}

// A type of the test's own, so that EXPECT_THROW shows the host's exception itself arriving and
// not one of the library's errors in its place.
struct HostFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(HostCallbacks, MayDestroyTheControl) {
    struct Case {
        const char* name;
        bool retrieval;            // during GetMail, else during a send
        bool viaProgress;          // the progress callback, else the trace
    } cases[] = {
        {"trace during GetMail", true, false},
        {"progress during GetMail", true, true},
        {"trace during a send", false, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Component> ctl;
        int calls = 0;
        auto destroy = [&] {
            // The third call comes when the conversation is already under way. Counting on past 3
            // keeps later calls from resetting again.
            if (++calls == 3) ctl.reset();
        };
        Options options;
        if (c.viaProgress) options.progress = [&](const Progress&) { destroy(); };
        // Set in the progress case too, where it does nothing. Left empty, ScriptedControl would
        // put in its own trace, which writes to a vector of the object being destroyed.
        options.trace = [&](const TraceLine&) {
            if (!c.viaProgress) destroy();
        };
        ctl = std::make_unique<Component>(2s, options);
        // A second owner of the network, so that its connections can still be looked at when the
        // control has gone.
        auto network = ctl->network;
        network->AddServer(c.retrieval ? Pop3Server(kTwo) : AcceptingServer());
        if (c.retrieval) {
            EXPECT_NO_THROW((*ctl)->GetMail()) << c.name;
        } else {
            (*ctl)->SendMail();
            // Stops as soon as the control is gone, or after 50 rounds of 10 ms, about half a
            // second, if the callback does not destroy it.
            for (int i = 0; i < 50 && ctl; ++i) ProcessPendingEvents(10ms);
        }
        EXPECT_FALSE(ctl) << c.name;
        for (int i = 0; i < 5; ++i) ProcessPendingEvents(1ms);  // nothing left refers to it
        EXPECT_TRUE(network->Connections()[0]->closedByClient) << c.name;
    }
}

TEST(HostCallbacks, AnExceptionArrivesAfterTheControlIsConsistent) {
    struct Case {
        const char* name;
        const char* line;  // the trace line at which the host's code throws; "" for progress
    } cases[] = {
        {"trace at TOP 2", "TOP 2 500"},
        {"trace at the greeting", "+OK POP3 server ready"},
        {"progress", ""},
    };
    for (const Case& c : cases) {
        bool armed = false;
        Options options;
        // An empty line in the case stands for the progress callback, so exactly one of the two
        // callbacks can throw. Neither does until armed is set, which lets the first retrieval
        // succeed.
        options.trace = [&](const TraceLine& line) {
            if (armed && *c.line && line.text == c.line) throw HostFault(c.name);
        };
        options.progress = [&](const Progress&) {
            if (armed && !*c.line) throw HostFault(c.name);
        };
        Component ctl(2s, options);
        ctl.network->AddServer(Pop3Server(kTwo));
        // The second mailbox differs in count and subjects. Had anything of the failed retrieval
        // stayed, the count would be 3 or the subject "Subject 3" instead of 2 and "Subject 1".
        ctl.network->AddServer(Pop3Server({{MailText(3), MailText(4), MailText(5)}}));
        ctl->GetMail();
        armed = true;
        EXPECT_THROW(ctl->GetMail(), HostFault) << c.name;
        EXPECT_FALSE(ctl->FlgBusy.IsTrue()) << c.name;
        EXPECT_EQ(ctl->recNumMess, 2) << c.name;
        EXPECT_EQ(ctl->recSubject, "Subject 1") << c.name;
        EXPECT_TRUE(ctl.network->Connections()[1]->closedByClient) << c.name;
        // 3 is a valid number in the mailbox that failed and out of range in the one restored, so
        // it tells which of the two the control now uses.
        Integer three = 3;
        ctl->SetMessNum(three);  // the count is back at 2: beyond it, nothing changes
        EXPECT_EQ(ctl->recSubject, "Subject 1") << c.name;
        // The messages of the first retrieval are still held, not merely their count: number 2 can
        // be selected.
        Integer two = 2;
        ctl->SetMessNum(two);
        EXPECT_EQ(ctl->recSubject, "Subject 2") << c.name;
    }
}

TEST(HostCallbacks, AnExceptionDuringASendEndsIt) {
    bool armed = true;
    Options options;
    options.trace = [&](const TraceLine& line) {
        if (armed && line.text == "DATA") throw HostFault("trace");
    };
    Component ctl(2s, options);
    ctl.network->AddServer(AcceptingServer());
    ctl->SendMail();
    bool caught = false;
    // SendMail has returned by now, so the exception comes out of the event loop. The loop also
    // ends when FlgBusy turns false or after 100 rounds, so a lost exception fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 100 && !caught && ctl->FlgBusy.IsTrue(); ++i) {
        try {
            ProcessPendingEvents(10ms);
        } catch (const HostFault&) {
            caught = true;
        }
    }
    EXPECT_TRUE(caught);
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    EXPECT_EQ(ctl->LastSendOutcome().code, Errc::callback_failed);
    EXPECT_TRUE(ctl.network->Connections()[0]->closedByClient);

    // The warning box too: the call fails after FlgBusy is back.
    Options throwing;
    // An empty recipient brings up the warning within SendMail itself, so here the exception
    // leaves the call and not the event loop. No server is needed.
    throwing.warning = [](const std::string&) { throw HostFault("warning"); };
    Component warned(2s, throwing);
    warned->RemoteEmailAddress = "";
    EXPECT_THROW(warned->SendMail(), HostFault);
    EXPECT_FALSE(warned->FlgBusy.IsTrue());
}

TEST(HostCallbacks, TheWarningBoxMayDestroyTheControl) {
    std::unique_ptr<Component> ctl;
    Options options;
    // The control goes while SendMail is still on the stack. The call must return normally without
    // it.
    options.warning = [&](const std::string&) { ctl.reset(); };
    ctl = std::make_unique<Component>(2s, options);
    (*ctl)->LocalEmailAddress = "";
    (*ctl)->SendMail();
    EXPECT_FALSE(ctl);
}

}  // namespace
}  // namespace tessaline::testing
