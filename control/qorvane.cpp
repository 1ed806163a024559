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
#include "discovery/apply.hpp"
#include "mime/compose.hpp"
#include "mime/gmime.hpp"
#include "smtp/smtp_envelope.hpp"
#include "socket/proxy.hpp"

namespace tessaline {

// The public face forwards; everything else lives in Impl.
Qorvane::Qorvane() : Qorvane(Options{}) {}
Qorvane::Qorvane(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options), nullptr, nullptr)) {}
Qorvane::Qorvane(Options options, const internal::ControlSeam& seam)
    : impl_(std::make_unique<Impl>(*this, std::move(options), seam.network, seam.discover)) {}
Qorvane::~Qorvane() = default;

void Qorvane::SendMail() { impl_->SendMail(); }
void Qorvane::GetMail() { impl_->GetMail(); }
void Qorvane::SetMessNum(const Integer& MessageNum) { impl_->SetMessNum(MessageNum); }
const SendOutcome& Qorvane::LastSendOutcome() const noexcept { return impl_->LastSendOutcome(); }
const RetrievalOutcome& Qorvane::LastRetrievalOutcome() const noexcept { return impl_->LastRetrievalOutcome(); }
MessageView Qorvane::ViewMessage(Integer n) const { return impl_->ViewMessage(n); }
void Qorvane::SetExpiredUids(std::set<std::string> uids) { impl_->SetExpiredUids(std::move(uids)); }
void Qorvane::SetKnownUids(std::optional<std::set<std::string>> uids) { impl_->SetKnownUids(std::move(uids)); }
void Qorvane::ForgetDiscoveredServers() { impl_->ForgetDiscoveredServers(); }
void Qorvane::SetRecipients(std::vector<std::string> alsoTo, std::vector<std::string> cc, std::vector<std::string> bcc) {
    impl_->SetRecipients(std::move(alsoTo), std::move(cc), std::move(bcc));
}
void Qorvane::SetReplyFields(std::string messageId, std::string inReplyTo, std::vector<std::string> references) {
    impl_->SetReplyFields(std::move(messageId), std::move(inReplyTo), std::move(references));
}
void Qorvane::CheckServers() { impl_->CheckServers(); }
const CheckOutcome& Qorvane::LastCheckOutcome() const noexcept { return impl_->LastCheckOutcome(); }

namespace {

constexpr std::size_t kLargestAtPosition = 32766;  // one more would overflow the 16-bit position

void WarnOnConsole(const std::string& text) { std::cerr << "Warning: " << text << std::endl; }

// An address that goes into RCPT TO and a header field as it is: a line break would start a
// command (or a field) of its own, a blank or an angle bracket would end the address early.
bool FitsRecipient(std::string_view address) {
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size() || address.find('@', at + 1) != std::string_view::npos)
        return false;
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f || c == '<' || c == '>' || c == ',' || c == ';';
    });
}

// An address or id as an error shows it: without the control characters that would cut the
// message (a NUL) or break its line.
std::string Shown(std::string_view value) {
    std::string shown;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) shown += c;
    }
    return shown;
}

// international: the addresses may be in Unicode (Options::internationalAddresses), which the
// envelope carries as UTF-8 or in A-labels: then what is not ASCII must be UTF-8 without
// control characters.
void CheckRecipients(const std::vector<std::string>& alsoTo, const std::vector<std::string>& cc,
                     const std::vector<std::string>& bcc, bool international) {
    for (auto [name, list] : {std::pair{"alsoTo", &alsoTo}, {"cc", &cc}, {"bcc", &bcc}}) {
        for (const std::string& address : *list) {
            if (!FitsRecipient(address))
                throw Error(Errc::invalid_argument, std::string("Options::") + name + " holds \"" + Shown(address) +
                                                        "\", which is no address: it wants one \"@\" with text on "
                                                        "either side, and no blank, line break, comma or angle bracket");
            if (international && !smtp::IsCleanUtf8(address))
                throw Error(Errc::invalid_argument, std::string("Options::") + name + " holds \"" + Shown(address) +
                                                        "\", which is neither ASCII nor UTF-8 without control "
                                                        "characters");
        }
    }
}

// The options that shape the envelope: the name to greet with and the DSN request.
void CheckEnvelope(const Options& options) {
    if (!options.heloName.empty() && !smtp::IsHeloName(options.heloName))
        throw Error(Errc::invalid_argument, "Options::heloName is \"" + Shown(options.heloName) +
                                                "\", which is neither a host name nor an address literal in brackets");
    if (!options.dsn) return;
    const std::string problem = smtp::DsnProblem(*options.dsn);
    if (!problem.empty()) throw Error(Errc::invalid_argument, "Options::dsn: " + problem);
}

// A Message-ID without its angle brackets: the same form as an address, as it goes into a field
// between brackets.
void CheckMessageId(const char* name, const std::string& id) {
    if (!FitsRecipient(id))
        throw Error(Errc::invalid_argument, std::string("Options::") + name + " holds \"" + Shown(id) +
                                                "\", which is no Message-ID: it wants one \"@\" with text on either "
                                                "side, no blank or line break, and no angle brackets");
}

void CheckReplyFields(const std::string& messageId, const std::string& inReplyTo, const std::vector<std::string>& references) {
    if (!messageId.empty()) CheckMessageId("messageId", messageId);
    if (!inReplyTo.empty()) CheckMessageId("inReplyTo", inReplyTo);
    for (const std::string& id : references) CheckMessageId("references", id);
}

net::TlsSettings TlsOf(const Options& options) {
    return net::TlsSettings{options.caFile,          !options.insecureSkipCertificateVerification,
                            options.pinnedPublicKeys, options.clientCertificate,
                            options.clientKey,        options.clientKeyPassphrase};
}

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
        // An IPv6 address may come in brackets, as a URL writes it: "[::1]" is "::1".
        if (server->size() > 2 && server->front() == '[' && server->back() == ']' && server->find(':') != std::string::npos)
            *server = server->substr(1, server->size() - 2);
        if (!server->empty() && !text::IsServerName(*server))
            throw Error(Errc::invalid_argument, std::string("Options::") + name + " is \"" + text::DropLineBreaks(*server) +
                                                    "\", which is no host name or address");
    }
    if (options.pop3User && (options.pop3User->empty() || !discovery::FitsCommandLine(*options.pop3User)))
        throw Error(Errc::invalid_argument, "Options::pop3User is \"" + text::DropLineBreaks(*options.pop3User) + "\": " +
                                                (options.pop3User->empty() ? "an empty name names no user"
                                                                           : "a CR, LF or NUL would change the command it goes into"));
    CheckRecipients(options.alsoTo, options.cc, options.bcc, options.internationalAddresses);
    CheckEnvelope(options);
    CheckReplyFields(options.messageId, options.inReplyTo, options.references);
    if (std::string why; !options.proxy.empty() && !net::ProxySettings::Parse(options.proxy, why))
        throw Error(Errc::invalid_argument, "Options::proxy is not a proxy this control can use: " + why);
    if (!options.caFile.empty() && !std::ifstream(options.caFile))
        throw Error(Errc::invalid_argument, "Options::caFile names \"" + options.caFile + "\", which cannot be read");
    for (const std::string& pin : options.pinnedPublicKeys)
        if (!net::IsPublicKeyPin(pin))
            throw Error(Errc::invalid_argument, "Options::pinnedPublicKeys holds \"" + text::DropLineBreaks(pin) +
                                                    "\", which is no sha256// and the base64 of a SHA-256 hash");
    if (std::string why = net::ClientCertificateProblem(TlsOf(options)); !why.empty())
        throw Error(Errc::invalid_argument, "Options::clientCertificate: " + why);
    return options;
}

DiscoveryOptions DiscoveryOptionsOf(const Options& options) {
    DiscoveryOptions discovery;
    discovery.caFile = options.caFile;
    discovery.confirmedServers = options.confirmedServers;
    return discovery;
}

control::DiscoverFunction DiscoverOrStandIn(control::DiscoverFunction discover) {
    if (discover) return discover;
    return [](std::string_view address, std::chrono::milliseconds bound, const DiscoveryOptions& options) {
        return Discover(address, bound, options);
    };
}

std::string Milliseconds(std::chrono::milliseconds span) { return std::to_string(span.count()) + " ms"; }

// What the control's connections go through: the network a test gives or the real one (with
// Happy Eyeballs where asked for), and the proxy where one is named.
std::shared_ptr<net::Network> NetworkOf(const Options& options, std::shared_ptr<net::Network> given) {
    auto network = given ? std::move(given) : net::RealNetwork(net::Dialling{options.happyEyeballs});
    std::string why;
    auto proxy = options.proxy.empty() ? std::nullopt : net::ProxySettings::Parse(options.proxy, why);
    return proxy ? net::ProxyNetwork(std::move(*proxy), std::move(network)) : network;
}

net::Pace PaceOf(const Options& options) {
    return net::Pace(options.timeout, options.lowSpeedLimit, options.lowSpeedTime);
}

}  // namespace

Qorvane::Impl::Impl(Qorvane& face, Options options, std::shared_ptr<net::Network> network,
                    control::DiscoverFunction discover)
    : face_(face),
      options_(Checked(std::move(options))),
      loop_(net::ThisThreadLoop()),
      wsReceive(loop_, NetworkOf(options_, network), options_.routes, PaceOf(options_)),
      wsSend(loop_, NetworkOf(options_, network), options_.routes, PaceOf(options_)),
      network_(NetworkOf(options_, network)),
      finder_(loop_, DiscoveryOptionsOf(options_), DiscoverOrStandIn(std::move(discover))),
      sendOverdue_(loop_->Io()) {
    MakeSmtp(ChoiceFromOptions(Which::smtp));
    MakePop3(ChoiceFromOptions(Which::pop3));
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
        socket.DataArrival = [this](std::int32_t n) { OnSocketEvent(Which::smtp, [&] { smtp_->wsSend_DataArrival(n); }); };
        socket.Closed = [this] { OnSocketEvent(Which::smtp, [&] { smtp_->wsSend_Close(); }); };
        socket.Failed = [this](const net::SocketFailure& f) { OnSocketEvent(Which::smtp, [&] { smtp_->wsSend_Error(f); }); };
        socket.TlsReady = [this] { OnSocketEvent(Which::smtp, [&] { smtp_->wsSend_TlsReady(); }); };
    } else {
        socket.DataArrival = [this](std::int32_t n) { OnSocketEvent(Which::pop3, [&] { pop_->wsReceive_DataArrival(n); }); };
        socket.Closed = [this] { OnSocketEvent(Which::pop3, [&] { pop_->wsReceive_Close(); }); };
        socket.Failed = [this](const net::SocketFailure& f) {
            OnSocketEvent(Which::pop3, [&] { pop_->wsReceive_Error(f); });
        };
        socket.TlsReady = [this] { OnSocketEvent(Which::pop3, [&] { pop_->wsReceive_TlsReady(); }); };
    }
}

// Nothing here touches the control once host code has destroyed it; an exception from host
// code leaves the conversation it interrupted ended before it travels on.
template <typename Handler>
void Qorvane::Impl::OnSocketEvent(Which which, Handler handler) {
    std::weak_ptr<const bool> alive = alive_;
    try {
        handler();
        if (which == Which::smtp) SyncSendOutcome();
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
        smtp_->Abandon(Errc::callback_failed, "the send was abandoned: host code called during it threw");
        SyncSendOutcome();
    } else {
        pop_->Abandon(Errc::callback_failed, "the retrieval was abandoned: host code called during it threw");
        SyncRetrievalOutcome();
    }
    face_.FlgBusy = AnyConversationUnderWay();
}

// An internet message from the properties as they are when the conversation composes it.
// With addresses in Unicode and no SMTPUTF8 they carry the A-labels the envelope carries.
smtp::ComposedText Qorvane::Impl::ComposeMessage(const smtp::ComposeAs& as) const {
    const auto address = [&as](const std::string& given) {
        if (!as.asciiDomains) return given;
        smtp::AsciiAddress ascii = smtp::ToAsciiAddress(given);
        return ascii.problem.empty() ? ascii.address : given;
    };
    const auto addresses = [&address](const std::vector<std::string>& given) {
        std::vector<std::string> out;
        for (const std::string& one : given) out.push_back(address(one));
        return out;
    };
    mime::Draft draft;
    draft.fromAddress = address(face_.LocalEmailAddress);
    draft.fromName = options_.fromName;
    draft.toAddress = address(face_.RemoteEmailAddress);
    draft.moreTo = addresses(options_.alsoTo);
    draft.cc = addresses(options_.cc);
    draft.utf8Header = as.utf8Header;
    draft.messageId = options_.messageId;
    draft.inReplyTo = options_.inReplyTo;
    draft.references = options_.references;
    draft.subject = face_.sendSubject;
    draft.text = face_.sendMessage;
    draft.attachments = options_.attachments;
    mime::ComposedMessage composed = mime::Compose(draft, as.eightBitAllowed);
    return {std::move(composed.text), std::move(composed.messageId), composed.eightBit};
}

std::function<smtp::ComposedText(const smtp::ComposeAs&)> Qorvane::Impl::ComposerOf(const Options& options) {
    if (!options.internetMessage) return {};
    return [this](const smtp::ComposeAs& as) { return ComposeMessage(as); };
}

void Qorvane::Impl::SendEnded() { face_.FlgBusy = RetrievalUnderWay(); }

void Qorvane::Impl::Trace(TraceLine::Direction direction, const char* protocol, const std::string& text,
                          bool isMessageText) {
    if (!Traced()) return;
    ShowTrace(direction, protocol, text, isMessageText, TraceMask(true));
}

// The retrieval masked its line with the password already (and with its log-in's own secrets):
// the control adds only the secrets the retrieval does not know, so a message text is searched
// once, not twice.
void Qorvane::Impl::TracePop3(TraceLine::Direction direction, const std::string& text, bool isMessageText) {
    if (!Traced()) return;
    ShowTrace(direction, "POP3", text, isMessageText, TraceMask(face_.LocalPassword != popPassword_));
}

void Qorvane::Impl::ShowTrace(TraceLine::Direction direction, const char* protocol, const std::string& text,
                              bool isMessageText, const text::SecretMask& mask) {
    if (isMessageText && !options_.traceMessageText) {
        pendingTrace_.push_back({direction, protocol, "[message text, " + std::to_string(text.size()) + " bytes]"});
        return;
    }
    // One line each, so a multi-line reply reads as it came.
    const auto queue = [&](std::string_view line) { pendingTrace_.push_back({direction, protocol, std::string(line)}); };
    if (mask.Empty()) return text::ForEachLine(text, queue);
    text::ForEachLine(mask.Mask(text), queue);
}

const text::SecretMask& Qorvane::Impl::TraceMask(bool withPassword) {
    TraceSecrets& kept = traceSecrets_;
    if (!kept.made || kept.password != face_.LocalPassword || kept.smtpPassword != options_.smtpPassword ||
        kept.tokens != tokens_) {
        kept = TraceSecrets{true, face_.LocalPassword, options_.smtpPassword, tokens_, {}, {}};
        kept.all.AddSecret(kept.password);
        for (text::SecretMask* mask : {&kept.all, &kept.besidesPassword}) {
            if (kept.smtpPassword) mask->AddSecret(*kept.smtpPassword);
            for (const std::string& token : kept.tokens) mask->AddSecret(token);
        }
    }
    return withPassword ? kept.all : kept.besidesPassword;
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
    RefuseDuringCheck("SendMail");
    // One message at a time: a second send would drop the first one's connection mid-way.
    if (SendUnderWay())
        throw Error(Errc::busy, "SendMail was called while a send through " +
                                    (sendLooking_ ? "servers still being looked up" : wsSend.RemoteHost) +
                                    " is under way: wait until FlgBusy is false or the send outcome has settled");
    face_.FlgBusy = true;
    if (face_.LocalEmailAddress.empty() || face_.RemoteEmailAddress.empty()) {
        // The host's flag stays as it is: the warning is the answer to this call.
        const char* warning =
            face_.LocalEmailAddress.empty() ? "Local EMail Address Not Set" : "Remote EMail Address Not Set";
        smtp_->Refuse(Errc::invalid_argument, warning);
        SyncSendOutcome();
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
    const Clock::time_point began = Clock::now();
    if (!LooksUp(Which::smtp)) return StartSend(ChoiceFromOptions(Which::smtp), std::move(token), began);
    if (const Discovery* known = finder_.Known(face_.LocalEmailAddress)) {
        TraceDiscovery(Which::smtp, *known, true);
        StartFoundSend(*known, std::move(token), began);
        return RunHostCallbacks();  // a refusal's trace, which no socket event will show
    }
    LookUpForSend(std::move(token), began);
}

// A send to the server discovery chose, unless it must not get the send's password or token.
void Qorvane::Impl::StartFoundSend(const Discovery& discovery, std::string token, Clock::time_point began) {
    const ServerChoice choice = ChoiceFound(Which::smtp, discovery);
    const std::string refusal = GuardRefusal(Which::smtp, discovery, choice);
    if (refusal.empty()) return StartSend(choice, std::move(token), began);
    TraceNote(refusal);
    smtp_->Refuse(Errc::auth_unavailable, refusal);
    SyncSendOutcome();
    face_.FlgBusy = AnyConversationUnderWay();
}

// The conversation for the server chosen: with discovery, made anew where the last one was for
// another port, security or user, and held to what is left of the call's deadline.
void Qorvane::Impl::StartSend(const ServerChoice& choice, std::string token, Clock::time_point began) {
    if (options_.discovery) {
        if (!choice.SameConversation(smtpMadeFor_)) MakeSmtp(choice);
        wsSend.SetDeadline(DeadlineLeft(began));
    }
    // Read by the conversation as it starts: To, Cc and Bcc alike are recipients of the envelope.
    moreRecipients_ = options_.alsoTo;
    moreRecipients_.insert(moreRecipients_.end(), options_.cc.begin(), options_.cc.end());
    moreRecipients_.insert(moreRecipients_.end(), options_.bcc.begin(), options_.bcc.end());
    std::string host = choice.host.empty() ? text::MailHost(face_.LocalEmailAddress) : choice.host;
    // With addresses in Unicode, the server named after the sender's domain as DNS knows it.
    if (options_.internationalAddresses && choice.host.empty())
        host = smtp::ToALabels(host).value_or(host);
    // GMime (and the libraries it brings) is loaded before the connection where the message is
    // composed here: loaded on first use, it took a millisecond or more between HELO and MAIL
    // FROM, with the server waiting and the conversation's time-outs running.
    if (options_.internetMessage) mime::PreloadGMime();
    smtp_->Start(std::move(host), std::move(token));
    SyncSendOutcome();
}

// SendMail returns at once; the send goes on when the look-up ends (or fails at its deadline).
void Qorvane::Impl::LookUpForSend(std::string token, Clock::time_point began) {
    sendLooking_ = true;
    sendOutcome_ = SendOutcome{};
    sendOutcome_.state = SendOutcome::State::in_progress;
    TraceNote("looking up the servers for " + face_.LocalEmailAddress);
    try {
        sendWaiter_ = finder_.Find(face_.LocalEmailAddress, LookupBound(began),
                                   [this, token = std::move(token), began](const control::Found& found) {
                                       OnSocketEvent(Which::smtp, [&] { SendLookedUp(found, token, began); });
                                   });
    } catch (...) {
        sendLooking_ = false;
        face_.FlgBusy = AnyConversationUnderWay();
        throw;
    }
    const std::uint64_t lookup = ++sendLookups_;
    if (!options_.deadline) return;
    sendOverdue_.expires_at(began + *options_.deadline);
    sendOverdue_.async_wait([this, lookup, alive = std::weak_ptr<const bool>(alive_)](std::error_code ec) {
        if (ec || alive.expired() || !sendLooking_ || lookup != sendLookups_) return;
        OnSocketEvent(Which::smtp, [&] { SendLookupOverdue(); });
    });
}

void Qorvane::Impl::SendLookedUp(const control::Found& found, const std::string& token, Clock::time_point began) {
    sendLooking_ = false;
    sendOverdue_.cancel();
    if (found.failure) {
        TraceNote(std::string("the look-up failed: ") + found.failure->what());
        smtp_->Refuse(static_cast<Errc>(found.failure->code().value()),
                      "the servers for \"" + text::DropLineBreaks(face_.LocalEmailAddress) +
                          "\" could not be looked up: " + found.failure->what());
        SyncSendOutcome();
        face_.FlgBusy = AnyConversationUnderWay();
        return;
    }
    TraceDiscovery(Which::smtp, *found.discovery, false);
    StartFoundSend(*found.discovery, token, began);
}

void Qorvane::Impl::SendLookupOverdue() {
    finder_.Cancel(sendWaiter_);
    sendLooking_ = false;
    const std::string why = LookupOverdue(face_.LocalEmailAddress);
    TraceNote(why);
    smtp_->Refuse(Errc::deadline_passed, why);
    SyncSendOutcome();
    face_.FlgBusy = AnyConversationUnderWay();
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
    // A blank, a line end or a control character would end or extend the SASL line the token
    // goes into (CR LF: a command of the token's choosing; 0x01: fields of its choosing).
    if (!text::IsBearerToken(token))
        throw Error(Errc::invalid_argument, std::string(method) + " got an OAuth 2.0 token from Options::oauth2Token that "
                                                                  "is no bearer token (RFC 6750: letters, digits and "
                                                                  "-._~+/ then any =); it was not used");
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
        : control_(control), alive_(control.alive_), countBefore_(control.pop_->MessageCount()) {}
    RetrievalGuard(const RetrievalGuard&) = delete;
    RetrievalGuard& operator=(const RetrievalGuard&) = delete;

    // The conversation has started: its outcome is the one hosts see from now on.
    void Started() { started_ = true; }

    void Commit() {
        committed_ = true;
        control_.pop_->Finish();
        control_.face_.FlgBusy = control_.SendUnderWay();
        control_.face_.recNumMess = control_.pop_->MessageCount();
        control_.SyncRetrievalOutcome();
    }

    ~RetrievalGuard() {
        if (committed_ || alive_.expired()) return;
        control_.pop_->Abandon(Errc::callback_failed, "the retrieval was abandoned");
        control_.pop_->RestoreMessageCount(countBefore_);
        control_.face_.FlgBusy = control_.SendUnderWay();
        if (started_) control_.SyncRetrievalOutcome();
    }

private:
    Impl& control_;
    std::weak_ptr<const bool> alive_;
    Integer countBefore_;
    bool committed_ = false;
    bool started_ = false;
};

void Qorvane::Impl::GetMail() {
    CheckThread("GetMail");
    RefuseDuringCheck("GetMail");
    if (RetrievalUnderWay())
        throw Error(Errc::busy, "GetMail was called while a retrieval from " +
                                    (popLooking_ ? std::string("servers still being looked up") : pop_->MailHost()) +
                                    " is under way");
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
    if (atPosition == 0) {
        // Nothing started: the flag says again what is under way, as after every other refusal.
        face_.FlgBusy = SendUnderWay();
        throw Error(Errc::invalid_argument, "the address \"" + address + "\" has no \"@\": it names no POP3 user");
    }

    const Clock::time_point began = Clock::now();
    RetrievalGuard guard(*this);
    std::optional<ServerChoice> choice = ChoiceFromOptions(Which::pop3);
    if (LooksUp(Which::pop3)) {
        choice = LookUpForRetrieval(began);
        if (!choice) return;  // host code in the wait destroyed the control
    }
    if (choice->user && options_.pop3Login == Pop3Login::oauth2) token.user = *choice->user;
    if (options_.discovery) {
        if (!choice->SameConversation(popMadeFor_)) MakePop3(*choice);
        wsReceive.SetDeadline(DeadlineLeft(began));
    }
    popPassword_ = face_.LocalPassword;
    pop_->Start(choice->host.empty() ? text::MailHost(address) : choice->host,
                choice->user ? *choice->user : address.substr(0, atPosition - 1), std::move(token));
    guard.Started();
    SyncRetrievalOutcome();
    // Blocks in the kernel until the next event (a reply, a time-out, a host event) and handles
    // it: in the control's loop, or in the host's loop where the host said how it waits. The
    // socket's time-out guarantees that the wait ends. Host code inside the wait may destroy the
    // control (and its options): then GetMail returns without touching it.
    const std::shared_ptr<net::EventLoop> loop = loop_;
    const std::weak_ptr<const bool> alive = alive_;
    const std::function<void()> hostWait = options_.hostWait;
    while (pop_->AwaitsDelivery() || !pop_->Done()) {
        if (pop_->AwaitsDelivery()) {
            DeliverPending();
        } else {
            loop->AwaitEvent(hostWait, std::chrono::seconds(1));
        }
        if (alive.expired()) return;
    }
    // Nothing was deleted (POP3 deletes only at a QUIT after DELE, which a failure never sends),
    // so the table and the properties keep the mail they showed.
    if (pop_->Failure()) throw Error(*pop_->Failure());

    const Integer count = pop_->MessageCount();
    if (count > 0) {
        msgTable.emplace(pop_->TakeMessages(), static_cast<std::size_t>(count));
        SelectMessage(1, store::Form::afterRetrieval);
    }
    guard.Commit();
}

// Hands the message that has come whole to the delivery target, outside any socket handler: the
// target is host code, which may call the control, destroy it or throw. The message belongs to
// this frame meanwhile, so that it outlives a control destroyed under it.
void Qorvane::Impl::DeliverPending() {
    const DeliveryTarget target = options_.deliver;
    const std::weak_ptr<const bool> alive = alive_;
    const Clock::time_point began = Clock::now();
    if (pop_->AwaitsSync()) {
        // Once, after the last delivery and before any DELE: a store that syncs many messages in
        // one step (a Maildir's folder) takes that step now.
        const std::string failure = target.Sync();
        if (alive.expired()) return;
        wsReceive.HostWorkedSince(began);
        pop_->Synced(failure);
        RunHostCallbacks();
        return;
    }
    const pop3::PendingDelivery message = pop_->TakeDelivery();
    const DeliveryResult result = target(IncomingMessage{message.number, static_cast<int>(message.row) + 1, message.uid, message.text});
    if (alive.expired()) return;
    // A store that takes its time (a delivery agent, a lock to wait for) is no slow server.
    wsReceive.HostWorkedSince(began);
    pop_->Delivered(message, result);
    RunHostCallbacks();
}

// GetMail's look-up: it waits as it waits for the network, until the look-up ends or the
// deadline passes. Nothing when host code in the wait destroyed the control.
std::optional<Qorvane::Impl::ServerChoice> Qorvane::Impl::LookUpForRetrieval(Clock::time_point began) {
    const std::string address = face_.LocalEmailAddress;
    const std::weak_ptr<const bool> alive = alive_;
    auto fail = [&](Errc code, const std::string& why) -> Error {
        retrievalOutcome_ = RetrievalOutcome{};
        retrievalOutcome_.state = RetrievalOutcome::State::failed;
        retrievalOutcome_.code = make_error_code(code);
        retrievalOutcome_.message = why;
        return Error(code, why);
    };
    if (const Discovery* known = finder_.Known(address)) {
        TraceDiscovery(Which::pop3, *known, true);
        const ServerChoice choice = ChoiceFound(Which::pop3, *known);
        if (const std::string refusal = GuardRefusal(Which::pop3, *known, choice); !refusal.empty()) {
            TraceNote(refusal);
            RunHostCallbacks();
            if (alive.expired()) return std::nullopt;
            throw fail(Errc::auth_unavailable, refusal);
        }
        RunHostCallbacks();
        if (alive.expired()) return std::nullopt;
        return choice;
    }
    retrievalOutcome_ = RetrievalOutcome{};
    retrievalOutcome_.state = RetrievalOutcome::State::in_progress;
    TraceNote("looking up the servers for " + address);
    RunHostCallbacks();
    if (alive.expired()) return std::nullopt;

    // The look-up's end lands here even after this wait has given up on it.
    const auto found = std::make_shared<std::optional<control::Found>>();
    const control::ServerFinder::WaiterId waiter =
        finder_.Find(address, LookupBound(began), [found](const control::Found& f) { *found = f; });
    popLooking_ = true;
    struct StopLooking {
        Impl& control;
        std::weak_ptr<const bool> alive;
        control::ServerFinder::WaiterId waiter;
        ~StopLooking() {
            if (alive.expired()) return;
            control.popLooking_ = false;
            control.finder_.Cancel(waiter);
        }
    } stopLooking{*this, alive, waiter};

    const std::shared_ptr<net::EventLoop> loop = loop_;
    // Wakes the wait at the deadline, the host's loop too (the loop's descriptor turns readable).
    asio::steady_timer overdue(loop->Io());
    std::optional<Clock::time_point> deadline;
    if (options_.deadline) {
        deadline = began + *options_.deadline;
        overdue.expires_at(*deadline);
        overdue.async_wait([](std::error_code) {});
    }
    const std::function<void()> hostWait = options_.hostWait;
    while (!*found) {
        if (deadline && Clock::now() >= *deadline) {
            const std::string why = LookupOverdue(address);
            TraceNote(why);
            throw fail(Errc::deadline_passed, why);
        }
        loop->AwaitEvent(hostWait, std::chrono::seconds(1));
        if (alive.expired()) return std::nullopt;
    }
    if ((*found)->failure) {
        TraceNote(std::string("the look-up failed: ") + (*found)->failure->what());
        throw fail(static_cast<Errc>((*found)->failure->code().value()),
                   "the servers for \"" + text::DropLineBreaks(address) +
                       "\" could not be looked up: " + (*found)->failure->what());
    }
    TraceDiscovery(Which::pop3, *(*found)->discovery, false);
    const ServerChoice choice = ChoiceFound(Which::pop3, *(*found)->discovery);
    if (const std::string refusal = GuardRefusal(Which::pop3, *(*found)->discovery, choice); !refusal.empty()) {
        TraceNote(refusal);
        RunHostCallbacks();
        if (alive.expired()) return std::nullopt;
        throw fail(Errc::auth_unavailable, refusal);
    }
    RunHostCallbacks();
    if (alive.expired()) return std::nullopt;
    return choice;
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
    const std::size_t rows = msgTable && pop_->MessageCount() > 0 ? std::min<std::size_t>(msgTable->Rows(), static_cast<std::size_t>(pop_->MessageCount())) : 0;
    if (n < 1 || static_cast<std::size_t>(n) > rows)
        throw Error(Errc::out_of_range, "there is no message " + std::to_string(n) + " to view: the table holds " +
                                            std::to_string(rows));
    return MessageView::FromRetrieved(msgTable->Row(static_cast<std::size_t>(n)).complete);
}

// The retrieval reads the ids as it goes (after STAT, then for every row), so they never change
// under one; FlgBusy counts too, as that is the flag a host waits on.
void Qorvane::Impl::SetKnownUids(std::optional<std::set<std::string>> uids) {
    CheckThread("SetKnownUids");
    if (face_.FlgBusy.IsTrue() || pop_->UnderWay())
        throw Error(Errc::busy, "SetKnownUids was called while FlgBusy is true: the known ids change between calls");
    options_.knownUids = uids;
    pop_->SetKnownUids(std::move(uids));
}

void Qorvane::Impl::SetExpiredUids(std::set<std::string> uids) {
    CheckThread("SetExpiredUids");
    if (face_.FlgBusy.IsTrue() || pop_->UnderWay())
        throw Error(Errc::busy, "SetExpiredUids was called while FlgBusy is true: the expired ids change between calls");
    options_.expiredUids = uids;
    pop_->SetExpiredUids(std::move(uids));
}

// The composer and the conversation read these when a send starts, never during one.
void Qorvane::Impl::SetRecipients(std::vector<std::string> alsoTo, std::vector<std::string> cc,
                                  std::vector<std::string> bcc) {
    CheckThread("SetRecipients");
    if (SendUnderWay()) throw Error(Errc::busy, "SetRecipients was called while a send is under way");
    CheckRecipients(alsoTo, cc, bcc, options_.internationalAddresses);
    options_.alsoTo = std::move(alsoTo);
    options_.cc = std::move(cc);
    options_.bcc = std::move(bcc);
}

void Qorvane::Impl::SetReplyFields(std::string messageId, std::string inReplyTo, std::vector<std::string> references) {
    CheckThread("SetReplyFields");
    if (SendUnderWay()) throw Error(Errc::busy, "SetReplyFields was called while a send is under way");
    CheckReplyFields(messageId, inReplyTo, references);
    options_.messageId = std::move(messageId);
    options_.inReplyTo = std::move(inReplyTo);
    options_.references = std::move(references);
}

void Qorvane::Impl::SetMessNum(const Integer& MessageNum) {
    CheckThread("SetMessNum");
    if (MessageNum < 1)
        throw Error(Errc::out_of_range, "there is no message " + std::to_string(MessageNum) + ": messages count from 1");
    if (MessageNum > pop_->MessageCount()) return;
    std::size_t rows = msgTable ? msgTable->Rows() : 0;
    if (static_cast<std::size_t>(MessageNum) > rows)
        throw Error(Errc::out_of_range, "there is no message " + std::to_string(MessageNum) + ": the table holds " +
                                            std::to_string(rows));
    SelectMessage(static_cast<std::size_t>(MessageNum), store::Form::setMessNum);
}

void Qorvane::Impl::ForgetDiscoveredServers() {
    CheckThread("ForgetDiscoveredServers");
    finder_.Forget();
}

// ---- Server discovery -----------------------------------------------------------------------

Qorvane::Impl::ServerChoice Qorvane::Impl::ChoiceFromOptions(Which which) const {
    if (which == Which::smtp)
        return {options_.smtpServer, options_.smtpPort, options_.smtpSecurity, options_.smtpUser};
    return {options_.pop3Server, options_.pop3Port, options_.pop3Security, options_.pop3User};
}

// The options as ApplyDiscovery would leave them, for one protocol.
Qorvane::Impl::ServerChoice Qorvane::Impl::ChoiceFound(Which which, const Discovery& discovery) const {
    ServerChoice choice = ChoiceFromOptions(which);
    discovery::ApplyServer(which == Which::smtp ? discovery.smtp : discovery.pop3, choice.host, choice.port,
                           choice.security, choice.user);
    return choice;
}

// With guardDiscoveredServers: why the server discovery chose must not get this conversation's
// password or token, or empty where it may (or where nothing secret goes). A plain SMTP
// conversation carries a secret only where the host allowed authentication without TLS; without
// that, the conversation itself refuses a log-in or sends without one.
std::string Qorvane::Impl::GuardRefusal(Which which, const Discovery& discovery, const ServerChoice& choice) const {
    if (!options_.guardDiscoveredServers) return {};
    const bool smtp = which == Which::smtp;
    const bool oauth2 = smtp ? options_.smtpLogin == SmtpLogin::oauth2 : options_.pop3Login == Pop3Login::oauth2;
    if (smtp && !oauth2 && options_.smtpPassword.value_or(face_.LocalPassword).empty()) return {};
    const std::string secret = oauth2 ? "OAuth 2.0 token" : "password";
    const DiscoveredServer& server = smtp ? discovery.smtp : discovery.pop3;
    if (server.source != DiscoverySource::fallback && CautionFor(server) == ServerCaution::outside_domain)
        return "will not send the " + secret + " to " + server.host + ": " + CautionText(server, discovery.domain) +
               "; where it is, confirm it (Options::confirmedServers) or name the server (Options::" +
               (smtp ? "smtpServer" : "pop3Server") + "); nothing was sent";
    const bool inClear = choice.security == Security::none && (!smtp || options_.insecureAllowAuthWithoutTls);
    if (!inClear || options_.insecureAllowDiscoveredPlain) return {};
    const std::uint16_t port = choice.port != 0 ? choice.port : smtp ? 25 : 110;
    const std::string host = choice.host.empty() ? text::MailHost(face_.LocalEmailAddress) : choice.host;
    const std::string why = server.source == DiscoverySource::fallback
                                ? "discovery found no server and fell back to"
                                : "the autoconfig file " + server.origin + " names only";
    return "will not send the " + secret + " in the clear to " + host + ":" + std::to_string(port) + ": " + why +
           " this plain connection; ask for TLS or STARTTLS (Options::" + (smtp ? "smtpSecurity" : "pop3Security") +
           "), name the server, or allow it (Options::insecureAllowDiscoveredPlain); nothing was sent";
}

// A server the host named wins: its protocol is not looked up.
bool Qorvane::Impl::LooksUp(Which which) const {
    return options_.discovery && (which == Which::smtp ? options_.smtpServer : options_.pop3Server).empty();
}

void Qorvane::Impl::MakeSmtp(const ServerChoice& choice) {
    smtp_.emplace(wsSend,
                  smtp::SendProperties{face_.LocalEmailAddress, face_.RemoteEmailAddress, face_.sendSubject,
                                       face_.sendMessage, face_.LocalPassword, moreRecipients_},
                  options_.limits,
                  smtp::SmtpHooks{[this](TraceLine::Direction d, const std::string& line,
                                         bool isText) { Trace(d, "SMTP", line, isText); },
                                  [this] { SendEnded(); }, ComposerOf(options_), [this] { return Traced(); }},
                  smtp::SmtpSecurity{choice.security, choice.port, TlsOf(options_), options_.insecureAllowAuthWithoutTls,
                                     choice.user, options_.smtpPassword, options_.smtpLogin == SmtpLogin::oauth2,
                                     options_.smtpLogin},
                  options_.chunking,
                  smtp::EnvelopeOptions{options_.heloName, options_.internationalAddresses, options_.dsn});
    smtpMadeFor_ = choice;
}

// The message count lives in the conversation and outlasts it: SetMessNum reads it.
void Qorvane::Impl::MakePop3(const ServerChoice& choice) {
    const Integer count = pop_ ? pop_->MessageCount() : Integer(0);
    pop_.emplace(wsReceive, pop3::RetrievalProperties{face_.LocalPassword, face_.FlgDelete}, options_.limits,
                 pop3::Pop3Hooks{[this](TraceLine::Direction d, const std::string& line,
                                        bool isText) { TracePop3(d, line, isText); },
                                 [this](const Progress& progress) {
                                     if (options_.progress) pendingProgress_ = progress;
                                 },
                                 [this] { return Traced(); }},
                 options_.pipelining, pop3::Pop3Security{choice.security, choice.port, TlsOf(options_)},
                 pop3::Pop3Fetch{options_.retrieval, options_.knownUids, options_.expiredUids,
                                 static_cast<bool>(options_.deliver), options_.maxMessageSize, options_.headersOfLarge},
                 pop3::Pop3Auth{options_.pop3Login, options_.insecureAllowAuthWithoutTls});
    pop_->RestoreMessageCount(count);
    popMadeFor_ = choice;
}

// What is left of the call's deadline; nothing without one.
std::optional<std::chrono::milliseconds> Qorvane::Impl::DeadlineLeft(Clock::time_point began) const {
    if (!options_.deadline) return std::nullopt;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    return std::max(std::chrono::milliseconds(1), *options_.deadline - spent);
}

// The look-up gets the time-out, and no more than the deadline leaves.
std::chrono::milliseconds Qorvane::Impl::LookupBound(Clock::time_point began) const {
    const std::optional<std::chrono::milliseconds> left = DeadlineLeft(began);
    return left ? std::min(options_.timeout, *left) : options_.timeout;
}

std::string Qorvane::Impl::LookupOverdue(const std::string& address) const {
    return "the servers for \"" + text::DropLineBreaks(address) +
           "\" were still being looked up (DNS service records, the autoconfig file) when the call's deadline of " +
           Milliseconds(options_.deadline.value_or(std::chrono::milliseconds(0))) + " passed; no connection was made";
}

void Qorvane::Impl::TraceNote(const std::string& text) {
    Trace(TraceLine::Direction::received, "DISCOVERY", text, false);
}

// What discovery found, as the command-line host's discover prints it, and what this call uses.
void Qorvane::Impl::TraceDiscovery(Which which, const Discovery& discovery, bool keptFromBefore) {
    if (!options_.trace) return;
    if (keptFromBefore) TraceNote("the servers for " + face_.LocalEmailAddress + " as looked up before:");
    for (const std::string& line : discovery::Report(discovery)) TraceNote(line);
    const DiscoveredServer& server = which == Which::smtp ? discovery.smtp : discovery.pop3;
    const char* protocol = which == Which::smtp ? "SMTP" : "POP3";
    if (server.source == DiscoverySource::fallback) {
        TraceNote(std::string(protocol) + " uses " + server.host + ", as without discovery: nothing was found");
        return;
    }
    const ServerChoice choice = ChoiceFound(which, discovery);
    TraceNote(std::string(protocol) + " uses " + discovery::Describe(server) +
              (choice.user ? ", user name " + *choice.user : std::string()));
}

void Qorvane::Impl::SyncSendOutcome() {
    if (options_.discovery && !sendLooking_) sendOutcome_ = smtp_->Outcome();
}

void Qorvane::Impl::SyncRetrievalOutcome() {
    if (options_.discovery && !popLooking_) retrievalOutcome_ = pop_->Outcome();
}

// ---- Checking the servers ------------------------------------------------------------------

void Qorvane::Impl::RefuseDuringCheck(const char* method) const {
    if (!CheckUnderWay()) return;
    throw Error(Errc::busy, std::string(method) +
                                " was called while the servers are being checked (CheckServers): wait until FlgBusy "
                                "is false");
}

// Where the host named a server (or discovery found one before) it is the one checked; where it
// named neither, both protocols are checked at the servers SendMail and GetMail would dial.
Qorvane::Impl::ServerChoice Qorvane::Impl::CheckChoice(Which which) const {
    if (LooksUp(which)) {
        if (const Discovery* known = finder_.Known(face_.LocalEmailAddress)) return ChoiceFound(which, *known);
    }
    return ChoiceFromOptions(which);
}

// A server found that SendMail or GetMail would give no password or token
// (Options::guardDiscoveredServers) is not checked either: why, or "" where it may be.
std::string Qorvane::Impl::CheckRefusal(Which which, const ServerChoice& choice) const {
    if (!LooksUp(which)) return {};
    const Discovery* known = finder_.Known(face_.LocalEmailAddress);
    return known ? GuardRefusal(which, *known, choice) : std::string();
}

namespace {

// "host:port" as the conversation dials it.
std::string CheckedHost(const std::string& host, const std::string& address, std::uint16_t port, bool implicitTls,
                        std::uint16_t plainPort, std::uint16_t tlsPort) {
    return (host.empty() ? text::MailHost(address) : host) + ":" +
           std::to_string(port != 0 ? port : implicitTls ? tlsPort : plainPort);
}

// A protocol whose check is refused before it starts: nothing dialled, the reason in its part.
void RefuseCheck(CheckOutcome::Server& server, std::string host, const std::string& why) {
    server.checked = true;
    server.host = std::move(host);
    server.code = make_error_code(Errc::auth_unavailable);
    server.message = why;
}

}  // namespace

void Qorvane::Impl::CheckServers() {
    CheckThread("CheckServers");
    if (CheckUnderWay() || AnyConversationUnderWay())
        throw Error(Errc::busy, std::string("CheckServers was called while ") +
                                    (CheckUnderWay() ? "a check" : SendUnderWay() ? "a send" : "a retrieval") +
                                    " is under way: wait until FlgBusy is false");
    const std::string& address = face_.LocalEmailAddress;
    if (address.empty()) throw Error(Errc::invalid_argument, "Local EMail Address Not Set");
    const bool named = !options_.smtpServer.empty() || !options_.pop3Server.empty() ||
                       (options_.discovery && finder_.Known(address) != nullptr);
    const ServerChoice smtpChoice = CheckChoice(Which::smtp);
    const ServerChoice popChoice = CheckChoice(Which::pop3);
    const bool checkSmtp = !named || !smtpChoice.host.empty();
    const bool checkPop = !named || !popChoice.host.empty();
    if (checkPop && !popChoice.user && text::AtPosition(address) == 0)
        throw Error(Errc::invalid_argument, "the address \"" + address + "\" has no \"@\": it names no POP3 user");
    const std::string smtpRefusal = checkSmtp ? CheckRefusal(Which::smtp, smtpChoice) : std::string();
    const std::string popRefusal = checkPop ? CheckRefusal(Which::pop3, popChoice) : std::string();

    // The tokens are asked for before anything starts: one that cannot be had changes nothing.
    const std::weak_ptr<const bool> alive = alive_;
    std::string smtpToken;
    pop3::Pop3Token popToken;
    if (checkSmtp && smtpRefusal.empty() && options_.smtpLogin == SmtpLogin::oauth2) {
        smtpToken = AskToken("CheckServers");
        if (alive.expired()) return;
    }
    if (checkPop && popRefusal.empty() && options_.pop3Login == Pop3Login::oauth2) {
        popToken = {popChoice.user.value_or(address), smtpToken.empty() ? AskToken("CheckServers") : smtpToken};
        if (alive.expired()) return;
    }

    checkOutcome_ = CheckOutcome{};
    checkOutcome_.state = CheckOutcome::State::in_progress;
    face_.FlgBusy = true;
    smtpCheckOver_ = popCheckOver_ = false;
    for (const std::string* refusal : {&smtpRefusal, &popRefusal}) {
        if (!refusal->empty()) TraceNote(*refusal);
    }
    if (checkSmtp && !smtpRefusal.empty()) {
        RefuseCheck(checkOutcome_.smtp, CheckedHost(smtpChoice.host, address, smtpChoice.port,
                                                    smtpChoice.security == Security::implicit_tls, 25, 465),
                    smtpRefusal);
        smtpCheckOver_ = true;
    } else if (checkSmtp) {
        StartSmtpCheck(smtpChoice, std::move(smtpToken));
    }
    if (checkPop && !popRefusal.empty()) {
        RefuseCheck(checkOutcome_.pop3, CheckedHost(popChoice.host, address, popChoice.port,
                                                    popChoice.security == Security::implicit_tls, 110, 995),
                    popRefusal);
        popCheckOver_ = true;
    } else if (checkPop) {
        StartPop3Check(popChoice, std::move(popToken));
    }
    // A check that could not start (a log-in refused over a plain connection) has ended already.
    OnCheckEvent([] {});
}

void Qorvane::Impl::StartSmtpCheck(const ServerChoice& choice, std::string token) {
    checkSmtp_.reset();
    if (!checkSmtpSocket_) {
        checkSmtpSocket_.emplace(loop_, network_, options_.routes, PaceOf(options_));
        net::Winsock& socket = *checkSmtpSocket_;
        socket.DataArrival = [this](std::int32_t n) { OnCheckEvent([&] { checkSmtp_->wsSend_DataArrival(n); }); };
        socket.Closed = [this] { OnCheckEvent([&] { checkSmtp_->wsSend_Close(); }); };
        socket.Failed = [this](const net::SocketFailure& f) { OnCheckEvent([&] { checkSmtp_->wsSend_Error(f); }); };
        socket.TlsReady = [this] { OnCheckEvent([&] { checkSmtp_->wsSend_TlsReady(); }); };
    }
    checkSmtpSocket_->SetDeadline(options_.deadline);
    checkSmtp_.emplace(*checkSmtpSocket_,
                       smtp::SendProperties{face_.LocalEmailAddress, face_.RemoteEmailAddress, face_.sendSubject,
                                            face_.sendMessage, face_.LocalPassword},
                       options_.limits,
                       smtp::SmtpHooks{[this](TraceLine::Direction d, const std::string& line,
                                              bool isText) { Trace(d, "SMTP", line, isText); },
                                       [] {}, {}, [this] { return Traced(); }},
                       smtp::SmtpSecurity{choice.security, choice.port, TlsOf(options_),
                                          options_.insecureAllowAuthWithoutTls, choice.user, options_.smtpPassword,
                                          options_.smtpLogin == SmtpLogin::oauth2, options_.smtpLogin},
                       Chunking::off, smtp::EnvelopeOptions{options_.heloName, false, std::nullopt});
    const std::string& address = face_.LocalEmailAddress;
    checkOutcome_.smtp.checked = true;
    checkOutcome_.smtp.host =
        CheckedHost(choice.host, address, choice.port, choice.security == Security::implicit_tls, 25, 465);
    checkSmtp_->StartCheck(choice.host.empty() ? text::MailHost(address) : choice.host, std::move(token));
}

void Qorvane::Impl::StartPop3Check(const ServerChoice& choice, pop3::Pop3Token token) {
    checkPop_.reset();
    if (!checkPopSocket_) {
        checkPopSocket_.emplace(loop_, network_, options_.routes, PaceOf(options_));
        net::Winsock& socket = *checkPopSocket_;
        socket.DataArrival = [this](std::int32_t n) { OnCheckEvent([&] { checkPop_->wsReceive_DataArrival(n); }); };
        socket.Closed = [this] { OnCheckEvent([&] { checkPop_->wsReceive_Close(); }); };
        socket.Failed = [this](const net::SocketFailure& f) { OnCheckEvent([&] { checkPop_->wsReceive_Error(f); }); };
        socket.TlsReady = [this] { OnCheckEvent([&] { checkPop_->wsReceive_TlsReady(); }); };
    }
    checkPopSocket_->SetDeadline(options_.deadline);
    checkPop_.emplace(*checkPopSocket_, pop3::RetrievalProperties{face_.LocalPassword, face_.FlgDelete}, options_.limits,
                      pop3::Pop3Hooks{[this](TraceLine::Direction d, const std::string& line,
                                             bool isText) { Trace(d, "POP3", line, isText); },
                                      {}, [this] { return Traced(); }},
                      Pipelining::off, pop3::Pop3Security{choice.security, choice.port, TlsOf(options_)}, pop3::Pop3Fetch{},
                      pop3::Pop3Auth{options_.pop3Login, options_.insecureAllowAuthWithoutTls});
    const std::string& address = face_.LocalEmailAddress;
    const std::string user = choice.user ? *choice.user : address.substr(0, text::AtPosition(address) - 1);
    checkOutcome_.pop3.checked = true;
    checkOutcome_.pop3.host =
        CheckedHost(choice.host, address, choice.port, choice.security == Security::implicit_tls, 110, 995);
    checkPop_->StartCheck(choice.host.empty() ? text::MailHost(address) : choice.host, user, std::move(token));
}

// As OnSocketEvent: the handler, then what it found, then the host code it queued.
template <typename Handler>
void Qorvane::Impl::OnCheckEvent(Handler handler) {
    std::weak_ptr<const bool> alive = alive_;
    try {
        handler();
        CheckProgress();
        RunHostCallbacks();
    } catch (...) {
        if (!alive.expired()) AbandonCheck();
        throw;
    }
}

namespace {

template <typename Outcome>
void Describe(CheckOutcome::Server& server, const Outcome& outcome, bool ok) {
    server.ok = ok;
    server.message = outcome.message;
    server.code = outcome.code;
}

}  // namespace

// Each protocol's result once its conversation is over; the check, once both are.
void Qorvane::Impl::CheckProgress() {
    if (!CheckUnderWay()) return;
    CheckOutcome& check = checkOutcome_;
    if (check.smtp.checked && !smtpCheckOver_ && !checkSmtp_->UnderWay()) {
        smtpCheckOver_ = true;
        const SendOutcome& outcome = checkSmtp_->Outcome();
        Describe(check.smtp, outcome, outcome.Sent());
        check.smtp.serverReply = outcome.serverReply;
        check.smtp.loggedIn = checkSmtp_->LoggedIn();
        check.smtp.offered = checkSmtp_->OfferedLines();
        check.smtp.tls = checkSmtp_->TlsInUse();
    }
    if (check.pop3.checked && !popCheckOver_ && checkPop_->Done()) {
        popCheckOver_ = true;
        checkPop_->Finish();
        const RetrievalOutcome& outcome = checkPop_->Outcome();
        Describe(check.pop3, outcome, outcome.state == RetrievalOutcome::State::done);
        check.pop3.loggedIn = checkPop_->LoggedIn();
        check.pop3.offered = checkPop_->OfferedLines();
        check.pop3.tls = checkPop_->TlsInUse();
    }
    if ((check.smtp.checked && !smtpCheckOver_) || (check.pop3.checked && !popCheckOver_)) return;
    check.state = CheckOutcome::State::done;
    face_.FlgBusy = false;
}

// Host code called during the check threw: both conversations end at once.
void Qorvane::Impl::AbandonCheck() {
    pendingTrace_.clear();
    if (checkSmtp_) checkSmtp_->Abandon(Errc::callback_failed, "the check was abandoned: host code called during it threw");
    if (checkPop_) checkPop_->Abandon(Errc::callback_failed, "the check was abandoned: host code called during it threw");
    CheckProgress();
}

}  // namespace tessaline
