// The control: its public face, its start-up values, and the wiring of the two conversations to
// the properties, the sockets and the host's code.

#include <tessaline/qorvane.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "control/control_impl.hpp"
#include "control/control_seam.hpp"
#include "common/secret_mask.hpp"
#include "common/text.hpp"
#include "mime/compose.hpp"

namespace tessaline {

// The public face forwards; everything else lives in Impl.
Qorvane::Qorvane() : Qorvane(Options{}) {}
Qorvane::Qorvane(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options), nullptr)) {}
Qorvane::Qorvane(Options options, const internal::ControlSeam& seam)
    : impl_(std::make_unique<Impl>(*this, std::move(options), seam.network)) {}
Qorvane::~Qorvane() = default;

void Qorvane::SendMail() { impl_->SendMail(); }
void Qorvane::GetMail() { impl_->GetMail(); }
void Qorvane::SetMessNum(const Integer& MessageNum) { impl_->SetMessNum(MessageNum); }
const SendOutcome& Qorvane::LastSendOutcome() const noexcept { return impl_->LastSendOutcome(); }
const RetrievalOutcome& Qorvane::LastRetrievalOutcome() const noexcept { return impl_->LastRetrievalOutcome(); }
MessageView Qorvane::ViewMessage(Integer n) const { return impl_->ViewMessage(n); }
void Qorvane::SetKnownUids(std::optional<std::set<std::string>> uids) { impl_->SetKnownUids(std::move(uids)); }

namespace {

constexpr std::size_t kLargestAtPosition = 32766;  // one more would overflow the 16-bit position

void WarnOnConsole(const std::string& text) { std::cerr << "Warning: " << text << std::endl; }

// Every span of time the options give lies between 1 ms and 24 hours, so that no deadline the
// control computes from one can overflow.
Options Checked(Options options) {
    using std::chrono::milliseconds;
    constexpr milliseconds kLongest = std::chrono::hours(24);
    auto check = [&](const char* name, milliseconds span) {
        if (span < milliseconds(1) || span > kLongest)
            throw Error(Errc::invalid_argument, std::string("Options::") + name + " is " + std::to_string(span.count()) +
                                                    " ms; it must lie between 1 ms and 24 hours");
    };
    check("timeout", options.timeout);
    check("lowSpeedTime", options.lowSpeedTime);
    if (options.deadline) check("deadline", *options.deadline);
    for (auto [name, server] : {std::pair{"smtpServer", &options.smtpServer}, {"pop3Server", &options.pop3Server}}) {
        if (!server->empty() && !text::IsServerName(*server))
            throw Error(Errc::invalid_argument, std::string("Options::") + name + " is \"" + text::DropLineBreaks(*server) +
                                                    "\", which is no host name or address");
    }
    if (!options.caFile.empty() && !std::ifstream(options.caFile))
        throw Error(Errc::invalid_argument, "Options::caFile names \"" + options.caFile + "\", which cannot be read");
    return options;
}

net::TlsSettings TlsOf(const Options& options) {
    return net::TlsSettings{options.caFile, !options.insecureSkipCertificateVerification};
}

smtp::SmtpSecurity SmtpSecurityOf(const Options& options) {
    return smtp::SmtpSecurity{options.smtpSecurity,
                              options.smtpPort,
                              TlsOf(options),
                              options.insecureAllowAuthWithoutTls,
                              options.smtpUser,
                              options.smtpPassword,
                              options.smtpLogin == SmtpLogin::oauth2};
}

net::Pace PaceOf(const Options& options) {
    return net::Pace(options.timeout, options.lowSpeedLimit, options.lowSpeedTime);
}

}  // namespace

Qorvane::Impl::Impl(Qorvane& face, Options options, std::shared_ptr<net::Network> network)
    : face_(face),
      options_(Checked(std::move(options))),
      loop_(net::ThisThreadLoop()),
      wsReceive(loop_, network ? network : net::RealNetwork(), options_.routes, PaceOf(options_)),
      wsSend(loop_, network ? network : net::RealNetwork(), options_.routes, PaceOf(options_)),
      smtp_(wsSend,
            {face.LocalEmailAddress, face.RemoteEmailAddress, face.sendSubject, face.sendMessage, face.LocalPassword},
            options_.limits,
            {[this](TraceLine::Direction d, const std::string& line, bool isText) { Trace(d, "SMTP", line, isText); },
             [this] { SendEnded(); },
             ComposerOf(options_)},
            SmtpSecurityOf(options_), options_.chunking),
      pop_(wsReceive, {face.LocalPassword, face.FlgDelete}, options_.limits,
           {[this](TraceLine::Direction d, const std::string& line, bool isText) { Trace(d, "POP3", line, isText); },
            [this](const Progress& progress) {
                if (options_.progress) pendingProgress_ = progress;
            }},
           options_.pipelining, pop3::Pop3Security{options_.pop3Security, options_.pop3Port, TlsOf(options_)},
           pop3::Pop3Fetch{options_.retrieval, options_.knownUids},
           pop3::Pop3Auth{options_.pop3Login, options_.insecureAllowAuthWithoutTls}) {
    if (!options_.warning) options_.warning = WarnOnConsole;
    wsReceive.SetDeadline(options_.deadline);
    wsSend.SetDeadline(options_.deadline);
    Wire(wsReceive, Which::pop3);
    Wire(wsSend, Which::smtp);
    UserControl_Initialize();
}

Qorvane::Impl::~Impl() = default;

void Qorvane::Impl::UserControl_Initialize() {
    face_.LocalEmailAddress = "";
    face_.RemoteEmailAddress = "";
    face_.FlgBusy = false;
    face_.FlgDelete = false;
}

void Qorvane::Impl::CheckThread(const char* method) const {
    if (loop_->OnOwnerThread()) return;
    throw Error(Errc::wrong_thread, std::string(method) +
                                        " was called on a thread other than the one that created the control: a "
                                        "control and its socket events belong to the thread that created it");
}

// Each socket event runs its handler, then the host code the handler queued.
void Qorvane::Impl::Wire(net::Winsock& socket, Which which) {
    if (which == Which::smtp) {
        socket.DataArrival = [this](std::int32_t n) { OnSocketEvent(Which::smtp, [&] { smtp_.wsSend_DataArrival(n); }); };
        socket.Closed = [this] { OnSocketEvent(Which::smtp, [&] { smtp_.wsSend_Close(); }); };
        socket.Failed = [this](const net::SocketFailure& f) { OnSocketEvent(Which::smtp, [&] { smtp_.wsSend_Error(f); }); };
        socket.TlsReady = [this] { OnSocketEvent(Which::smtp, [&] { smtp_.wsSend_TlsReady(); }); };
    } else {
        socket.DataArrival = [this](std::int32_t n) { OnSocketEvent(Which::pop3, [&] { pop_.wsReceive_DataArrival(n); }); };
        socket.Closed = [this] { OnSocketEvent(Which::pop3, [&] { pop_.wsReceive_Close(); }); };
        socket.Failed = [this](const net::SocketFailure& f) {
            OnSocketEvent(Which::pop3, [&] { pop_.wsReceive_Error(f); });
        };
        socket.TlsReady = [this] { OnSocketEvent(Which::pop3, [&] { pop_.wsReceive_TlsReady(); }); };
    }
}

// Nothing here touches the control once host code has destroyed it; an exception from host
// code leaves the conversation it interrupted ended before it travels on.
template <typename Handler>
void Qorvane::Impl::OnSocketEvent(Which which, Handler handler) {
    std::weak_ptr<const bool> alive = alive_;
    try {
        handler();
        RunHostCallbacks();
    } catch (...) {
        if (!alive.expired()) AbandonAfterHostException(which);
        throw;
    }
}

void Qorvane::Impl::AbandonAfterHostException(Which which) {
    pendingTrace_.clear();
    pendingProgress_.reset();
    if (which == Which::smtp) {
        smtp_.Abandon(Errc::callback_failed, "the send was abandoned: host code called during it threw");
    } else {
        pop_.Abandon(Errc::callback_failed, "the retrieval was abandoned: host code called during it threw");
    }
    face_.FlgBusy = AnyConversationUnderWay();
}

// An internet message from the properties as they are when the conversation composes it.
smtp::ComposedText Qorvane::Impl::ComposeMessage(bool eightBitAllowed) const {
    mime::Draft draft;
    draft.fromAddress = face_.LocalEmailAddress;
    draft.fromName = options_.fromName;
    draft.toAddress = face_.RemoteEmailAddress;
    draft.subject = face_.sendSubject;
    draft.text = face_.sendMessage;
    draft.attachments = options_.attachments;
    mime::ComposedMessage composed = mime::Compose(draft, eightBitAllowed);
    return {std::move(composed.text), std::move(composed.messageId), composed.eightBit};
}

std::function<smtp::ComposedText(bool)> Qorvane::Impl::ComposerOf(const Options& options) {
    if (!options.internetMessage) return {};
    return [this](bool eightBitAllowed) { return ComposeMessage(eightBitAllowed); };
}

void Qorvane::Impl::SendEnded() { face_.FlgBusy = pop_.UnderWay(); }

void Qorvane::Impl::Trace(TraceLine::Direction direction, const char* protocol, const std::string& text,
                          bool isMessageText) {
    if (!options_.trace) return;
    if (isMessageText && !options_.traceMessageText) {
        pendingTrace_.push_back({direction, protocol, "[message text, " + std::to_string(text.size()) + " bytes]"});
        return;
    }
    // One line each, so a multi-line reply reads as it came.
    text::SecretMask secrets;
    secrets.AddSecret(face_.LocalPassword);
    if (options_.smtpPassword) secrets.AddSecret(*options_.smtpPassword);
    for (const std::string& token : tokens_) secrets.AddSecret(token);
    const std::string shown = secrets.Mask(text);
    text::ForEachLine(shown, [&](std::string_view line) {
        pendingTrace_.push_back({direction, protocol, std::string(line)});
    });
}

void Qorvane::Impl::RunHostCallbacks() {
    std::weak_ptr<const bool> alive = alive_;
    // A callback may call the control, which may queue more: take the queue each round. The
    // callbacks are copied, as a callback may destroy the control and its options with it.
    while (!pendingTrace_.empty() || pendingProgress_) {
        std::vector<PendingTrace> lines = std::move(pendingTrace_);
        pendingTrace_.clear();
        std::optional<Progress> progress = std::move(pendingProgress_);
        pendingProgress_.reset();
        if (!lines.empty()) {
            auto trace = options_.trace;
            for (const PendingTrace& line : lines) {
                trace({line.direction, line.protocol, line.text});
                if (alive.expired()) return;
            }
        }
        if (progress && options_.progress) {
            auto report = options_.progress;
            report(*progress);
            if (alive.expired()) return;
        }
    }
}

void Qorvane::Impl::Warn(const std::string& text) {
    std::weak_ptr<const bool> alive = alive_;
    auto warning = options_.warning;
    try {
        warning(text);
    } catch (...) {
        if (!alive.expired()) face_.FlgBusy = AnyConversationUnderWay();
        throw;
    }
}

void Qorvane::Impl::SendMail() {
    CheckThread("SendMail");
    // One message at a time: a second send would drop the first one's connection mid-way.
    if (smtp_.UnderWay())
        throw Error(Errc::busy, "SendMail was called while a send through " + wsSend.RemoteHost +
                                    " is under way: wait until FlgBusy is false or the send outcome has settled");
    face_.FlgBusy = true;
    if (face_.LocalEmailAddress.empty() || face_.RemoteEmailAddress.empty()) {
        // The host's flag stays as it is: the warning is the answer to this call.
        const char* warning =
            face_.LocalEmailAddress.empty() ? "Local EMail Address Not Set" : "Remote EMail Address Not Set";
        smtp_.Refuse(Errc::invalid_argument, warning);
        return Warn(warning);
    }
    if (text::AtPosition(face_.LocalEmailAddress) > kLargestAtPosition)
        throw Error(Errc::overflow, "the \"@\" of the sender's address stands beyond position 32,766");
    std::string token;
    if (options_.smtpLogin == SmtpLogin::oauth2) {
        std::weak_ptr<const bool> alive = alive_;
        try {
            token = AskToken("SendMail");
        } catch (...) {
            if (!alive.expired()) face_.FlgBusy = AnyConversationUnderWay();
            throw;
        }
        if (alive.expired()) return;
    }
    smtp_.Start(options_.smtpServer.empty() ? text::MailHost(face_.LocalEmailAddress) : options_.smtpServer,
                std::move(token));
}

// The host's access token for the conversation about to start: asked here, before it connects,
// never from inside a reply's handler. The control remembers it to mask it in every trace line.
std::string Qorvane::Impl::AskToken(const char* method) {
    if (!options_.oauth2Token) {
        throw Error(Errc::invalid_argument,
                    std::string(method) + " logs in with OAuth 2.0, but Options::oauth2Token is not set");
    }
    const std::function<std::string()> ask = options_.oauth2Token;  // the call may destroy the control
    std::weak_ptr<const bool> alive = alive_;
    std::string token = ask();
    if (alive.expired()) return token;
    if (token.empty())
        throw Error(Errc::invalid_argument, std::string(method) + " got an empty OAuth 2.0 token from Options::oauth2Token");
    if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) tokens_.push_back(token);
    constexpr std::size_t kTokensKept = 8;
    if (tokens_.size() > kTokensKept) tokens_.erase(tokens_.begin());
    return token;
}

// Owns the end of a retrieval, whichever way it goes. Committed: the connection closes after
// QUIT, FlgBusy reflects the send, recNumMess the count. Otherwise (a failure, an exception
// from host code, a method that throws): the conversation ends at once, the count goes back to
// what it was, FlgBusy reflects the send, and the table and rec properties were never touched.
class Qorvane::Impl::RetrievalGuard {
public:
    explicit RetrievalGuard(Impl& control)
        : control_(control), alive_(control.alive_), countBefore_(control.pop_.MessageCount()) {}
    RetrievalGuard(const RetrievalGuard&) = delete;
    RetrievalGuard& operator=(const RetrievalGuard&) = delete;

    void Commit() {
        committed_ = true;
        control_.pop_.Finish();
        control_.face_.FlgBusy = control_.smtp_.UnderWay();
        control_.face_.recNumMess = control_.pop_.MessageCount();
    }

    ~RetrievalGuard() {
        if (committed_ || alive_.expired()) return;
        control_.pop_.Abandon(Errc::callback_failed, "the retrieval was abandoned");
        control_.pop_.RestoreMessageCount(countBefore_);
        control_.face_.FlgBusy = control_.smtp_.UnderWay();
    }

private:
    Impl& control_;
    std::weak_ptr<const bool> alive_;
    Integer countBefore_;
    bool committed_ = false;
};

void Qorvane::Impl::GetMail() {
    CheckThread("GetMail");
    if (pop_.UnderWay())
        throw Error(Errc::busy, "GetMail was called while a retrieval from " + pop_.MailHost() + " is under way");
    // Asked before anything changes: a token that cannot be had leaves the control as it was.
    pop3::Pop3Token token;
    if (options_.pop3Login == Pop3Login::oauth2) {
        std::weak_ptr<const bool> alive = alive_;
        token = {face_.LocalEmailAddress, AskToken("GetMail")};
        if (alive.expired()) return;
    }
    face_.FlgBusy = true;
    const std::string& address = face_.LocalEmailAddress;
    const std::size_t atPosition = text::AtPosition(address);
    if (atPosition == 0)
        throw Error(Errc::invalid_argument, "the address \"" + address + "\" has no \"@\": it names no POP3 user");

    RetrievalGuard guard(*this);
    pop_.Start(options_.pop3Server.empty() ? text::MailHost(address) : options_.pop3Server,
               address.substr(0, atPosition - 1), std::move(token));
    // Blocks in the kernel until the next event (a reply, a time-out, a host event) and handles
    // it: in the control's loop, or in the host's loop where the host said how it waits. The
    // socket's time-out guarantees that the wait ends. Host code inside the wait may destroy the
    // control (and its options): then GetMail returns without touching it.
    const std::shared_ptr<net::EventLoop> loop = loop_;
    const std::weak_ptr<const bool> alive = alive_;
    const std::function<void()> hostWait = options_.hostWait;
    while (!pop_.Done()) {
        loop->AwaitEvent(hostWait, std::chrono::seconds(1));
        if (alive.expired()) return;
    }
    // Nothing was deleted (POP3 deletes only at a QUIT after DELE, which a failure never sends),
    // so the table and the properties keep the mail they showed.
    if (pop_.Failure()) throw Error(*pop_.Failure());

    const Integer count = pop_.MessageCount();
    if (count > 0) {
        msgTable.emplace(pop_.TakeMessages(), static_cast<std::size_t>(count));
        SelectMessage(1, store::Form::afterRetrieval);
    }
    guard.Commit();
}

void Qorvane::Impl::SelectMessage(std::size_t n, store::Form form) {
    store::CurrentMessage shown = msgTable->Show(n, form);
    face_.recDate = std::move(shown.recDate);
    face_.recFrom = std::move(shown.recFrom);
    face_.recSubject = std::move(shown.recSubject);
    face_.recMessage = std::move(shown.recMessage);
    face_.recCompleteMessage = std::move(shown.recCompleteMessage);
}

// Read from the table's own copy of the text: recCompleteMessage may lack its last characters.
MessageView Qorvane::Impl::ViewMessage(Integer n) const {
    CheckThread("ViewMessage");
    const std::size_t rows = msgTable && pop_.MessageCount() > 0 ? std::min<std::size_t>(msgTable->Rows(), static_cast<std::size_t>(pop_.MessageCount())) : 0;
    if (n < 1 || static_cast<std::size_t>(n) > rows)
        throw Error(Errc::out_of_range, "there is no message " + std::to_string(n) + " to view: the table holds " +
                                            std::to_string(rows));
    return MessageView::FromRetrieved(msgTable->Row(static_cast<std::size_t>(n)).complete);
}

// The retrieval reads the ids as it goes (after STAT, then for every row), so they never change
// under one; FlgBusy counts too, as that is the flag a host waits on.
void Qorvane::Impl::SetKnownUids(std::optional<std::set<std::string>> uids) {
    CheckThread("SetKnownUids");
    if (face_.FlgBusy.IsTrue() || pop_.UnderWay())
        throw Error(Errc::busy, "SetKnownUids was called while FlgBusy is true: the known ids change between calls");
    options_.knownUids = uids;
    pop_.SetKnownUids(std::move(uids));
}

void Qorvane::Impl::SetMessNum(const Integer& MessageNum) {
    CheckThread("SetMessNum");
    if (MessageNum < 1)
        throw Error(Errc::out_of_range, "there is no message " + std::to_string(MessageNum) + ": messages count from 1");
    if (MessageNum > pop_.MessageCount()) return;
    std::size_t rows = msgTable ? msgTable->Rows() : 0;
    if (static_cast<std::size_t>(MessageNum) > rows)
        throw Error(Errc::out_of_range, "there is no message " + std::to_string(MessageNum) + ": the table holds " +
                                            std::to_string(rows));
    SelectMessage(static_cast<std::size_t>(MessageNum), store::Form::setMessNum);
}

}  // namespace tessaline
