#pragma once
// C++-only settings of a control, given once at construction. The control reads nothing from
// files or the environment: everything here comes from the host program.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/delivery.hpp>
#include <tessaline/export.hpp>
#include <tessaline/message_view.hpp>

namespace tessaline {

// Sends connections for one host name and port to another host and port, e.g.
// mail.example.test:25 to 127.0.0.1:2525. The name is compared without regard to case.
struct Route {
    std::string fromHost;
    std::uint16_t fromPort = 0;
    std::string toHost;
    std::uint16_t toPort = 0;

    // Reads "HOST:PORT=HOST2:PORT2"; nothing when the text is not of that form.
    TESSALINE_API static std::optional<Route> Parse(std::string_view text);
};

// One line of the protocol conversation, for a trace.
struct TraceLine {
    enum class Direction { sent, received };
    Direction direction;
    std::string_view protocol;  // "SMTP" or "POP3"; "DISCOVERY" for server discovery (Options::discovery)
    std::string_view text;      // the line without its CR LF; the password is never in it
};

// How far a retrieval has come.
struct Progress {
    int message = 0;             // the message being downloaded, from 1
    int messages = 0;            // how many the server reported
    std::uint64_t bytes = 0;     // bytes received in this retrieval so far
};

// What a server may send before the conversation ends with Errc::limit_exceeded. The defaults
// lie far above what real servers send; RFC 1939 and RFC 5321 allow 512 octets a line.
struct Limits {
    std::size_t replyLine = 8 * 1024;            // a one-line POP3 reply, an SMTP reply line
    std::size_t smtpReplyLines = 1000;           // the lines of one SMTP reply
    std::size_t message = 256 * 1024 * 1024;     // one downloaded message (its TOP reply)
    std::size_t greetings = 10;                  // SMTP greetings (220) in one conversation
    std::size_t smtpReplies = 100;               // replies in one SMTP conversation, and one more
                                                 // for each recipient beyond the first
};

// Whether GetMail sends its commands without waiting for each reply (POP3 PIPELINING, RFC 2449).
// off: one command, then its reply, then the next. automatic: ask the server's capabilities
// (CAPA) once after the greeting and pipeline only when it lists PIPELINING. on: pipeline
// without asking. Pipelined, every TOP goes out at once after STAT and the DELE commands go out
// together; the log-in and QUIT still wait for the reply before them. What the host sees is
// the same either way; over a link with a long round trip a pipelined retrieval pays that
// round trip a few times instead of once per message.
enum class Pipelining { off, automatic, on };

// How GetMail downloads each message. top: TOP n 500, its header and at most 500 lines of its
// body, as the control always has; a message whose body filled those lines may have been cut, so
// it is never deleted. retr: RETR n, the whole message (still held to Limits::message), which is
// deleted like any other. Pipelined, the RETR commands go out in one write as the TOPs do.
enum class MessageRetrieval { top, retr };

// Whether SendMail sends the message with BDAT instead of DATA (SMTP CHUNKING, RFC 3030), on a
// conversation that greets with EHLO (one that says HELO never does). automatic: where the EHLO
// reply lists CHUNKING the message goes out as "BDAT <length> LAST" and its text as it is, with
// no dot-stuffing and no final "."; pipelined with the envelope where the server also lists
// PIPELINING. There is no "on": a server that does not list CHUNKING would read the message's
// lines as commands.
enum class Chunking { off, automatic };

// How a conversation protects its connection.
enum class Security {
    none,          // plain TCP on the protocol's plain port (25, 110): the conversation as it always was
    implicit_tls,  // TLS from the first byte, on the protocol's TLS port (SMTP 465, POP3 995)
    starttls,      // plain port, upgraded by STARTTLS (SMTP) or STLS (POP3) before anything else is
                   // sent; a server that does not offer it, or refuses it, ends the conversation
};

// How GetMail logs in. user: USER and PASS, as the control always has. plain: SASL PLAIN (AUTH
// PLAIN, RFC 5034) with the user name and password. oauth2: an OAuth 2.0 access token from
// Options::oauth2Token, by SASL OAUTHBEARER (RFC 7628) where the server offers it, XOAUTH2
// otherwise, with LocalEmailAddress as the user. The SASL methods ask for the capabilities
// (CAPA) after the greeting and use a mechanism only where its SASL line lists it; a server
// that does not ends the retrieval with Errc::auth_unavailable. They never log in over a plain
// connection (Security::none) unless insecureAllowAuthWithoutTls is set.
// scram: SASL SCRAM-SHA-256 where the server offers it, SCRAM-SHA-1 otherwise: the password never
// goes to the server, and the server proves that it knows it too (a server whose proof is wrong
// ends the retrieval with Errc::protocol_error, saying so). automatic: the strongest the server
// offers of SCRAM-SHA-256, SCRAM-SHA-1 and PLAIN. SCRAM takes the password as its UTF-8 bytes,
// without SASLprep's normalisation: the same for a password of printable ASCII.
enum class Pop3Login { user, plain, oauth2, scram, automatic };

// How SendMail authenticates. password: AUTH PLAIN or LOGIN, as described at smtpUser. oauth2:
// AUTH OAUTHBEARER or XOAUTH2 with the token from Options::oauth2Token for smtpUser (unset:
// LocalEmailAddress): a log-in asked for, so a server that offers neither mechanism, or a plain
// connection without insecureAllowAuthWithoutTls, ends the send before anything is sent.
// scram: as password, with AUTH SCRAM-SHA-256 where the server offers it, SCRAM-SHA-1 otherwise,
// and never PLAIN or LOGIN (as at Pop3Login::scram: a wrong proof from the server ends the send
// with Errc::protocol_error). automatic: the strongest the server offers of SCRAM-SHA-256,
// SCRAM-SHA-1, PLAIN and LOGIN.
enum class SmtpLogin { password, oauth2, scram, automatic };

struct Options {
    // How long the control waits for a connection and for each reply before it gives up, and
    // how long a wait may go without a byte from the server. From 1 ms to 24 hours; anything
    // else is refused when the control is made.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);

    // The low-speed limit: a reply that arrives slower than lowSpeedLimit bytes a second for
    // lowSpeedTime ends the conversation with Errc::too_slow, however steadily its bytes come.
    // lowSpeedLimit 0 turns it off; lowSpeedTime lies between 1 ms and 24 hours.
    std::uint32_t lowSpeedLimit = 1024;
    std::chrono::milliseconds lowSpeedTime = std::chrono::seconds(60);

    // A SendMail or GetMail that has not ended this long after it was called ends with
    // Errc::deadline_passed (from 1 ms to 24 hours). The other limits alone do not bound a call:
    // a server that keeps sending just above the low-speed limit could hold it for days.
    // std::nullopt turns the deadline off, and a call is then unbounded in time.
    std::optional<std::chrono::milliseconds> deadline = std::chrono::hours(1);

    Limits limits;

    Pipelining pipelining = Pipelining::off;
    Chunking chunking = Chunking::off;

    MessageRetrieval retrieval = MessageRetrieval::top;

    // Only new messages: set, GetMail asks for the unique ids (UIDL) once after STAT and leaves
    // the messages whose id is in the set alone, neither downloaded nor deleted. The table and
    // recNumMess then hold the new messages only, numbered 1..k; the outcome maps each row to
    // its number on the server and its id. A server that refuses UIDL gets every message
    // downloaded, as without the option, and the outcome says why no ids came. Empty set: every
    // message is new, and the outcome still carries the ids. std::nullopt: no UIDL.
    std::optional<std::set<std::string>> knownUids;

    // Messages to delete without downloading them, by id: mail a host has stored before and kept
    // on the server until now (left there for some days, or delivered by a run that ended before
    // its deletions were committed). With knownUids set, GetMail sends DELE for each message whose
    // id is here, whatever FlgDelete says, and lists them in RetrievalOutcome::expired; they are
    // not rows of the table. Without knownUids (no UIDL) nothing is known by id, and nothing here
    // is deleted.
    std::set<std::string> expiredUids;

    // Keeping the mail (see delivery.hpp). Set, GetMail hands each message to it as soon as the
    // message has arrived whole, before any DELE goes out, and reads no further reply until it
    // has returned; a message is deleted (FlgDelete) only when its delivery succeeded, and
    // RetrievalOutcome::deliveries says for each what became of it. A message that TOP may have
    // cut is not delivered. Only the message in flight is held in memory: the table keeps each
    // message's header (the status line, the header lines and the empty line after them, at
    // most 64 KB, then "." CR LF), so recDate, recFrom and recSubject show as always, recMessage
    // is empty, and ViewMessage has the header fields and no text; the whole message is where
    // the target put it. It runs on the host's thread, outside any socket handler: it may call
    // the control, and what it throws ends the retrieval (nothing deleted) and reaches
    // GetMail's caller. Empty (the default): the table holds every message, as always.
    DeliveryTarget deliver;

    // Messages larger than this (by LIST, asked once the messages to fetch are known) are not
    // downloaded: they stay on the server, undelivered and undeleted, and
    // RetrievalOutcome::tooLarge lists them. With headersOfLarge their header alone is fetched
    // (TOP n 0) and they are rows of the table, never delivered or deleted. A server that refuses
    // LIST gets every message fetched, and RetrievalOutcome::sizesUnavailable says why.
    // std::nullopt: no limit, and no LIST.
    std::optional<std::uint64_t> maxMessageSize;
    bool headersOfLarge = false;

    // The user interface's warning box: shows the text and returns once the user has closed it.
    // Empty: the warning goes to standard error.
    std::function<void(const std::string& text)> warning;

    // Where connections go instead of the host and port the control names.
    std::vector<Route> routes;

    // The proxy every connection goes through, as a URL: socks5h://[user:pass@]host:port (SOCKS5,
    // the proxy resolves the server's name), socks5://... (SOCKS5, the name is resolved here and
    // the proxy is given the address), http://[user:pass@]host:port (HTTP CONNECT, with Basic
    // credentials). A route applies first: the proxy is asked for the route's host and port. TLS
    // runs inside the tunnel and checks the certificate for the server's name, as without a
    // proxy. The credentials are masked in traces and errors; a proxy that refuses ends the
    // call with Errc::connect_failed, its reply in the message, and one that does not answer
    // ends it within the time-out. A URL of another form is refused when the control is made.
    // Empty (the default): connections go straight to the server.
    std::string proxy;

    // Happy Eyeballs (RFC 8305) for a name with several addresses: every address is tried, the
    // IPv6 ones and the IPv4 ones taking turns with IPv6 first, each attempt 250 ms after the one
    // before unless that one failed sooner; the first connection made wins and the others are
    // closed, so an address that never answers delays the connection by no more than those
    // 250 ms. false (the default): the addresses are tried one after the other, each until it
    // fails, in the resolver's order.
    bool happyEyeballs = false;

    // Called on the host's thread as a retrieval downloads its messages.
    std::function<void(const Progress&)> progress;

    // Receives every line sent and received. Message text (the data of a send and the content
    // of downloaded messages) is traced only when traceMessageText is true.
    std::function<void(const TraceLine&)> trace;
    bool traceMessageText = false;

    // How a blocking method (GetMail) waits for its events. Empty: it blocks in the control's
    // own loop, and nothing else of the host's runs meanwhile. Set: the wait calls it until the
    // method is done; each call blocks until the host's loop has an event, EventDescriptor()
    // readable included, and dispatches the host's events (Qt: processEvents with
    // WaitForMoreEvents). The control dispatches its own pending events before every call.
    std::function<void()> hostWait;

    // Secure connections. Nothing changes on the wire while both are Security::none.
    Security smtpSecurity = Security::none;
    Security pop3Security = Security::none;
    // The servers to connect to, by name: empty, "mail." followed by the domain of
    // LocalEmailAddress. A name given here is the one dialled, sent as the TLS server name and
    // checked against the certificate, and the one SMTP greets with (HELO or EHLO).
    std::string smtpServer;
    std::string pop3Server;
    // The ports to connect to; 0: 25 or 465 for SMTP, 110 or 995 for POP3, by the security mode.
    // A route applies to the server and port chosen here.
    std::uint16_t smtpPort = 0;
    std::uint16_t pop3Port = 0;
    // The certificates of the authorities that a server's certificate must come from, as a PEM
    // file; empty: the system's trust store. The name checked against the certificate is the
    // server's name (smtpServer or pop3Server, or "mail." plus the domain), also when a route
    // sends the connection elsewhere.
    std::string caFile;
    // Accepts any certificate for any name: anyone on the way can read and change the
    // conversation, the password included. Only for tests; the trace says so on every connection.
    bool insecureSkipCertificateVerification = false;
    // The server certificate's public key, as curl pins it: "sha256//" and the base64 of the
    // SHA-256 of its SubjectPublicKeyInfo (openssl x509 -pubkey | openssl pkey -pubin -outform
    // der | openssl dgst -sha256 -binary | base64). Where any are given, the key must be one of
    // them, besides the check of the certificate, or instead of it with
    // insecureSkipCertificateVerification (the pin is then all that vouches for the server). A key
    // that is none ends the connection in its handshake, before anything is sent, with
    // Errc::tls_failed naming the server and the key's own pin. A text of another form is refused
    // when the control is made. Empty (the default): any key the check accepts.
    std::vector<std::string> pinnedPublicKeys;
    // A certificate (PEM, with its chain) and its key (PEM; empty: in the certificate's file)
    // shown to a server that asks for one. An encrypted key is opened with
    // clientKeyPassphrase, which never shows in a trace or an error. A file that cannot be read,
    // a wrong pass phrase or a key that is not the certificate's is refused when the control is
    // made (Errc::invalid_argument). Empty (the default): no certificate is shown.
    std::string clientCertificate;
    std::string clientKey;
    std::string clientKeyPassphrase;

    // SMTP authentication (AUTH PLAIN or AUTH LOGIN, as the server offers after EHLO). It takes
    // place when the server offers it and a password is known; only over TLS unless
    // insecureAllowAuthWithoutTls is set, which also makes a plain conversation greet with EHLO.
    // When smtpUser is given and the server offers neither mechanism, the send fails before
    // MAIL FROM; given for a plain connection (Security::none) without
    // insecureAllowAuthWithoutTls, it fails at once with Errc::auth_unavailable, unconnected.
    std::optional<std::string> smtpUser;      // unset: LocalEmailAddress
    std::optional<std::string> smtpPassword;  // unset: LocalPassword
    bool insecureAllowAuthWithoutTls = false;

    // The message SendMail sends. false: a "Subject:" line and the text, nothing else, as the
    // control always sent. true: an internet message (RFC 5322, MIME): Date, From (with fromName
    // where given), To, Subject, a random Message-ID (SendOutcome::messageId), MIME-Version and
    // a text/plain part whose charset says what the text is (UTF-8 where it is valid UTF-8,
    // ISO-8859-1 otherwise; the subject and fromName alike, as encoded words where they are not
    // ASCII). The text goes as 7bit where it is ASCII, as 8bit where the server lists 8BITMIME
    // after EHLO (MAIL FROM then says BODY=8BITMIME), as quoted-printable otherwise; a line of
    // more than 998 octets is always quoted-printable. With attachments the message is
    // multipart/mixed, each file in base64; a file without contentType gets one from its name.
    bool internetMessage = false;
    std::string fromName;
    std::vector<Attachment> attachments;

    // More recipients. Each gets an RCPT TO of its own after RemoteEmailAddress's, in this order:
    // alsoTo, cc, bcc; where the server lists PIPELINING they go out with MAIL FROM in one
    // write, and DATA (or BDAT) follows once their replies are in. A recipient the server
    // refuses ends the send before the message goes out, to anyone; the outcome names the
    // address and the reply. In an internet message To lists
    // RemoteEmailAddress and alsoTo, Cc lists cc; bcc appears nowhere in the message. Each
    // address is checked when the control is made (and by SetRecipients): one "@", no blank,
    // CR, LF, NUL or angle bracket; Errc::invalid_argument names the one refused. Empty (the
    // default): the one recipient, as always.
    std::vector<std::string> alsoTo;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;

    // For an internet message, Message-IDs without their angle brackets, checked as the
    // addresses are (one "@", no blank, CR, LF or NUL). inReplyTo and references: the message
    // answered and the thread it belongs to, as In-Reply-To and References fields (empty: no
    // field). messageId: the Message-ID to give the message instead of a new random one, so
    // that a message sent again (from an outbox, after a failure) keeps its id. SetReplyFields
    // changes all three between sends.
    std::string inReplyTo;
    std::vector<std::string> references;
    std::string messageId;

    // The name SendMail greets with (HELO or EHLO): a host name, or an address literal in
    // brackets ("[192.0.2.1]", "[IPv6:2001:db8::1]"). Servers that want the client's own fully
    // qualified name ("Helo command rejected: need fully qualified hostname") take it here.
    // Empty (the default): the server's name, as the control always sent. Anything else is
    // refused when the control is made.
    std::string heloName;

    // Addresses in Unicode. false (the default): the addresses go into the envelope as they are
    // given. true: SendMail greets with EHLO, and an address that is not ASCII (valid UTF-8 with
    // no control character, checked when the send starts and when the control is made) goes as
    // it is, with "SMTPUTF8" on MAIL FROM, where the server lists SMTPUTF8; a composed message
    // then carries its header fields in UTF-8 (names and subject included) rather than as
    // encoded words. A server that does not list it gets every Unicode domain in its A-labels
    // (IDNA 2008 with the UTS #46 mapping: a "b" u-umlaut "cher.example" as "xn--bcher-kva.example"), in
    // the envelope and the header alike, and an address whose local part is not ASCII ends the
    // send before MAIL FROM with Errc::invalid_argument naming the address.
    bool internationalAddresses = false;

    // Delivery status notifications, where the server lists DSN after EHLO (set, SendMail greets
    // with EHLO). NOTIFY on every RCPT TO says when the sender wants a report: never, or on any of
    // success, failure and delay (none of them: no NOTIFY, the server's default). RET on MAIL FROM:
    // a failure report carries the headers alone or the full message. ENVID (printable ASCII, at
    // most 100 characters) comes back in every report, and ORCPT names each recipient as the host
    // gave it. A server that does not list DSN gets the envelope without them, and
    // SendOutcome::notes says so; the message still goes. NOTIFY=NEVER with any other, or an ENVID
    // that is not printable ASCII, is refused when the control is made.
    struct Dsn {
        bool never = false;
        bool success = false;
        bool failure = false;
        bool delay = false;
        enum class Return { unset, headers, full };
        Return ret = Return::unset;
        std::string envelopeId;
        bool originalRecipient = true;
    };
    std::optional<Dsn> dsn;

    Pop3Login pop3Login = Pop3Login::user;
    SmtpLogin smtpLogin = SmtpLogin::password;
    // The OAuth 2.0 access token, for the oauth2 log-ins: asked for once at the start of every
    // SendMail and GetMail that logs in with it, on the host's thread, so that the host can hand
    // over a fresh one each time. Empty, or returning an empty token: the method fails with
    // Errc::invalid_argument before it connects; what it throws reaches the method's caller. A
    // token the server refuses ends the conversation with Errc::server_refused and the reason the
    // server gave (invalid_token, insufficient_scope, ...). The token is masked in everything the
    // control shows, as the password is.
    std::function<std::string()> oauth2Token;

    // The POP3 user name, for USER and for the SASL log-ins (the PLAIN authentication identity,
    // the OAuth 2.0 user). Unset: the part of LocalEmailAddress before the "@" for USER and
    // PLAIN, and LocalEmailAddress for OAuth 2.0, as the control always sent. Most providers want
    // the whole address here. A name that is empty or holds a CR, LF or NUL is refused when the
    // control is made: it would change the command it goes into.
    std::optional<std::string> pop3User;

    // Finding the provider's servers (see discovery.hpp). true: SendMail and GetMail look up the
    // servers of LocalEmailAddress's domain before they connect (DNS service records, then the
    // autoconfig file over verified HTTPS with caFile's authorities) and use what was found as
    // ApplyDiscovery would: the server found is dialled, sent as the TLS name and checked
    // against the certificate, with its port and its security (a server found with TLS is
    // always spoken to with TLS); the user name the file names goes where smtpUser or pop3User is
    // unset. A server given in smtpServer or pop3Server wins for its protocol, which is then
    // not looked up. When nothing is found the control connects as without discovery.
    //
    // The look-up runs on a thread of its own within the time-out and what is left of the
    // deadline, while the method waits as it waits for the network (the control's own loop, or
    // hostWait); FlgBusy is true throughout and every callback still runs on the host's thread.
    // A look-up still under way when the deadline passes ends the call with
    // Errc::deadline_passed; one that fails (an address without a domain to look up) ends it
    // with the reason. The trace shows what was tried and what was chosen, as lines of the
    // protocol "DISCOVERY".
    //
    // What a look-up found is kept inside the control for the address it was made for, for as
    // long as the control lives: later calls for the same LocalEmailAddress use it without
    // asking again, a changed address is looked up anew, and Qorvane::ForgetDiscoveredServers()
    // drops what is kept. A look-up that found neither server is not kept. false (the default):
    // nothing is looked up, and the conversations are exactly those above.
    bool discovery = false;

    // With discovery: a server found gets the password or token only where discovery vouches
    // for it (CautionFor in discovery.hpp). true: a service record's target outside the
    // address's domain is logged in to only where confirmedServers names it, and a plain
    // conversation that discovery chose or fell back to (an autoconfig file's socketType
    // "plain"; "mail." plus the domain while the security is Security::none) carries the
    // password or token only with insecureAllowDiscoveredPlain. Otherwise SendMail and GetMail
    // end at once, unconnected, with Errc::auth_unavailable and a reason that names the server,
    // what applied and how to allow it. A send that carries no secret (no password, no token)
    // goes ahead. false (the default): what was found is used as it is.
    bool guardDiscoveredServers = false;
    // Host names the user has confirmed as their provider's although a service record names
    // them outside the address's domain (DiscoveryOptions::confirmedServers).
    std::vector<std::string> confirmedServers;
    // With guardDiscoveredServers: a plain conversation that discovery chose or fell back to may
    // carry the password or token in the clear.
    bool insecureAllowDiscoveredPlain = false;
};

}  // namespace tessaline
