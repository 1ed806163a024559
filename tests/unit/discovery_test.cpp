// Discovery: DNS service answers read from their bytes, the choice among records, autoconfig
// files read and chosen from, and a result written into the options.

#include <gtest/gtest.h>

#include <tessaline/discovery.hpp>
#include <tessaline/error.hpp>

#include <map>

#include "discovery/apply.hpp"
#include "discovery/autoconfig.hpp"
#include "discovery/dns_srv.hpp"

namespace tessaline::discovery {
namespace {

using Bytes = std::vector<unsigned char>;

// A DNS response, built as a name server would send it.
class Response {
public:
    // Writes the 12-byte header: an id, the flags, one question, and no answers, authority or
    // additional records yet. The default flags mark a response without error; the low four bits
    // are the response code, so 0x8182 gives code 2. The comma operators keep the fields in order
    // from left to right.
    explicit Response(std::uint16_t flags = 0x8180) { U16(0x1234), U16(flags), U16(1), U16(0), U16(0), U16(0); }

    Response& Question(const std::string& name, std::uint16_t type = 33) {
        // Remembers where the name starts, so that Srv can point back to it. Type 33 is SRV, and
        // the 1 after the type is the Internet class.
        questionAt_ = bytes_.size();
        Name(name), U16(type), U16(1);
        return *this;
    }
    // An SRV record whose owner is the question's name, by a compression pointer.
    Response& Srv(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const std::string& target) {
        // Pointer to the owner name, type SRV, class Internet, then a time to live of 300 seconds
        // as two 16-bit halves, high half first.
        Pointer(questionAt_), U16(33), U16(1), U16(0), U16(300);
        Bytes data;
        // The length has to stand before the data but is known only afterwards. The message is
        // therefore parked in data while the helpers write the record's content into an empty
        // bytes_; the second swap puts the message back and leaves the content in data.
        std::swap(data, bytes_);
        U16(priority), U16(weight), U16(port), Name(target);
        std::swap(data, bytes_);
        U16(static_cast<std::uint16_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return Counted();
    }
    // Any record, with its owner and data as given.
    Response& Record(const std::string& owner, std::uint16_t type, const Bytes& data) {
        // The owner is written out in full here and not as a pointer, so it may differ from the
        // name in the question.
        Name(owner), U16(type), U16(1), U16(0), U16(300), U16(static_cast<std::uint16_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return Counted();
    }
    Bytes bytes() const { return bytes_; }

private:
    // Network byte order, high byte first: 465 becomes 0x01 0xD1.
    Response& U16(std::uint16_t v) {
        bytes_.push_back(static_cast<unsigned char>(v >> 8));
        bytes_.push_back(static_cast<unsigned char>(v & 0xFF));
        return *this;
    }
    // Writes each label as a length byte and its characters, then a zero byte: "b.test" becomes 1
    // b 4 test 0. An empty name is the zero byte alone, which is the DNS root. Lengths are not
    // checked, so labels must stay within the 63 characters DNS allows.
    Response& Name(const std::string& name) {
        std::size_t start = 0;
        while (start < name.size()) {
            auto dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            bytes_.push_back(static_cast<unsigned char>(dot - start));
            bytes_.insert(bytes_.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                          name.begin() + static_cast<std::ptrdiff_t>(dot));
            start = dot + 1;
        }
        bytes_.push_back(0);
        return *this;
    }
    // The two top bits mark a pointer and the other 14 are an offset from the start of the
    // message. For the question at byte 12 this gives 0xC00C.
    Response& Pointer(std::size_t to) { return U16(static_cast<std::uint16_t>(0xC000 | to)); }
    Response& Counted() {
        // The answer count takes bytes 6 and 7 of the header, and this is its low byte. Without
        // the step a parser would find no answers to read.
        ++bytes_[7];  // the answer count, below 256 here
        return *this;
    }

    Bytes bytes_;
    // The first byte after the header, where the question's name begins.
    std::size_t questionAt_ = 12;
};

const std::string kName = "_submissions._tcp.example.test";

// Five things are tried at once: a CNAME in the same answer, two good records, a record of another
// owner, an owner given by a pointer, and a name asked in other letter case. The two good records
// must come back in the order of the message, as sorting by priority is left to ChooseSrv.
TEST(SrvAnswer, RecordsOfTheNameAskedAreRead) {
    const Bytes cname = {4, 'm', 'a', 'i', 'l', 0};
    const Bytes message = Response()
                              .Question(kName)
                              .Record(kName, 5, cname)  // a CNAME beside them is no SRV record
                              .Srv(10, 60, 465, "smtp.example.test")
                              .Srv(20, 0, 465, "backup.example.test")
                              .Record("_submissions._tcp.elsewhere.test", 33, {0, 1, 0, 1, 1, 0xC9, 1, 'x', 0})
                              .bytes();
    // DNS names compare without regard to case, and the final dot changes nothing, so this is
    // still the name in the question.
    const SrvAnswer answer = ParseSrvAnswer(message, "_SUBMISSIONS._tcp.Example.Test.");
    ASSERT_EQ(answer.kind, SrvAnswer::Kind::records) << answer.error;
    ASSERT_EQ(answer.records.size(), 2u) << "the record of another owner is left out";
    EXPECT_EQ(answer.records[0].priority, 10);
    EXPECT_EQ(answer.records[0].weight, 60);
    EXPECT_EQ(answer.records[0].port, 465);
    EXPECT_EQ(answer.records[0].target, "smtp.example.test");
    EXPECT_EQ(answer.records[1].target, "backup.example.test");
}

// A target of "." is how a domain says it does not offer a service. The parser reports it as a
// normal record with an empty target; the meaning is drawn later, by ChooseSrv.
TEST(SrvAnswer, TheRootTargetReadsAsNotOffered) {
    const SrvAnswer answer = ParseSrvAnswer(Response().Question(kName).Srv(0, 0, 0, "").bytes(), kName);
    ASSERT_EQ(answer.kind, SrvAnswer::Kind::records);
    ASSERT_EQ(answer.records.size(), 1u);
    EXPECT_EQ(answer.records[0].target, "");
}

// Each answer is spoiled in one way, and the expected piece of the error text shows that it was
// refused for that reason and not by chance for another. Except for the refused code and the empty
// message, a lenient parser could take some of them for an answer.
TEST(SrvAnswer, RefusedAnswers) {
    const Bytes good = Response().Question(kName).Srv(10, 1, 465, "smtp.example.test").bytes();
    Bytes notResponse = good;
    // Clears the top bit of the flags, which tells a response from a query.
    notResponse[2] &= 0x7F;
    Bytes dotInLabel = Response().Question(kName).Srv(10, 1, 465, "smtp-example").bytes();
    // Counted from the end: one zero byte, then the 12 characters of "smtp-example", whose hyphen
    // is the fifth, so it lies 9 bytes from the end. With the dot in place, the single label would
    // print like the two labels of "smtp.example".
    dotInLabel[dotInLabel.size() - 9] = '.';  // "smtp.example" as one label
    Bytes loop = Response().Question(kName).bytes();
    // The size is taken before the insertion, so the pointer holds the offset at which it will
    // stand itself (48 here). Following it leads back to it without end. The ten bytes after it
    // are the type, class, time to live and a data length of 0.
    loop.insert(loop.end(), {0xC0, static_cast<unsigned char>(loop.size()), 0, 33, 0, 1, 0, 0, 0, 0, 0, 0});
    // The record was added by hand, so the answer count must be raised by hand as well.
    loop[7] = 1;
    Bytes forwardPointer = Response().Question(kName).bytes();
    // Points to offset 255, while the whole message has 60 bytes. A pointer may only lead back to
    // a name that came earlier, which also rules out loops.
    forwardPointer.insert(forwardPointer.end(), {0xC0, 0xFF, 0, 33, 0, 1, 0, 0, 0, 0, 0, 0});
    forwardPointer[7] = 1;
    Bytes overlongData = good;
    // The data is 25 bytes long: 6 for priority, weight and port, and 19 for the target's name.
    // The length field sits just before it, so its low byte is 26 from the end and goes from 25 to
    // 26.
    overlongData[good.size() - 26] += 1;  // rdlength one past the end
    const std::map<std::string, std::pair<Bytes, std::string>> cases = {
        {"another question",
         {Response().Question("_submissions._tcp.evil.test").Srv(1, 1, 465, "x.test").bytes(), "another question"}},
        {"another type", {Response().Question(kName, 1).bytes(), "another question"}},
        {"server failure", {Response(0x8182).Question(kName).bytes(), "response code 2"}},
        {"not a response", {notResponse, "not a response"}},
        {"dot inside a label", {dotInLabel, "SRV data"}},
        {"pointer to itself", {loop, "(record)"}},
        {"pointer forwards", {forwardPointer, "(record)"}},
        {"data beyond the message", {overlongData, "(record)"}},
        {"empty", {{}, "too short"}},
    };
    for (const auto& [what, messageAndReason] : cases) {
        SCOPED_TRACE(what);
        const SrvAnswer answer = ParseSrvAnswer(messageAndReason.first, kName);
        EXPECT_EQ(answer.kind, SrvAnswer::Kind::failed);
        EXPECT_NE(answer.error.find(messageAndReason.second), std::string::npos) << answer.error;
        // A failed answer hands over no records, not even those read before the fault.
        EXPECT_TRUE(answer.records.empty());
    }
    // Response code 3 says that the name does not exist. That is a clear answer and has a kind of
    // its own, apart from failures where nothing was learned.
    EXPECT_EQ(ParseSrvAnswer(Response(0x8183).Question(kName).bytes(), kName).kind, SrvAnswer::Kind::no_domain);
}

// The cut just after the first record is the subtle one: all that is there is well formed, but the
// header announces two records, so it must be refused too.
TEST(SrvAnswer, EveryCutOfAnAnswerIsRefusedWithoutReadingPastIt) {
    const Bytes whole = Response().Question(kName).Srv(10, 1, 465, "smtp.example.test").Srv(5, 1, 587, "b.test").bytes();
    for (std::size_t length = 0; length < whole.size(); ++length) {
        // A copy of exactly that length, so that a read beyond it is caught by the sanitizer.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(ParseSrvAnswer(cut, kName).kind, SrvAnswer::Kind::failed) << length;
    }
    // The uncut message is accepted, which shows that the cuts failed because of their length and
    // not because of some other fault in it.
    EXPECT_EQ(ParseSrvAnswer(whole, kName).records.size(), 2u);
}

// The target comes before the port here, unlike in SrvRecord, so that tests can leave the port at
// 465.
SrvRecord Rec(std::uint16_t priority, std::uint16_t weight, const std::string& target, std::uint16_t port = 465) {
    return {priority, weight, port, target};
}

// The random draw is passed in as a function, so the test can fix it. Draw 30 still lands on
// a.test, whose running sum is 30; 31 passes it and lands on b.test, whose sum is 100. Draw 0 is
// the one that reaches a record of weight 0.
TEST(SrvChoice, LowestPriorityThenWeight) {
    const std::vector<SrvRecord> records = {Rec(20, 100, "late.test"), Rec(10, 0, "zero.test"), Rec(10, 30, "a.test"),
                                            Rec(10, 70, "b.test")};
    // Within priority 10 the order is zero (0), a (30), b (100 running): the draw lands on the
    // first whose running sum reaches it.
    const std::vector<std::pair<std::uint32_t, std::string>> draws = {
        {0, "zero.test"}, {1, "a.test"}, {30, "a.test"}, {31, "b.test"}, {100, "b.test"}};
    for (const auto& [draw, expected] : draws) {
        std::uint32_t askedMax = 0;
        // The function is told the largest number it may return. That bound is noted and checked
        // below: 0 + 30 + 70 makes 100, while counting late.test of priority 20 as well would make
        // 200.
        const SrvChoice choice = ChooseSrv(records, [&, d = draw](std::uint32_t max) {
            askedMax = max;
            return d;
        });
        ASSERT_TRUE(choice.record) << choice.why;
        EXPECT_EQ(choice.record->target, expected) << "draw " << draw;
        EXPECT_EQ(askedMax, 100u) << "the weights of the best priority only";
    }
}

TEST(SrvChoice, UnusableRecordsAreNotChosen) {
    // Draws 0 each time, so the outcome depends on which records are left and not on chance.
    auto first = [](std::uint32_t) { return 0u; };
    EXPECT_EQ(ChooseSrv({}, first).why, "no records");
    // A lone record with an empty target is the domain's own statement that the service is not
    // offered, and is told apart from having no records.
    EXPECT_NE(ChooseSrv({Rec(0, 0, "")}, first).why.find("not offered"), std::string::npos);
    // The reasons differ: an underscore in the host name, port 0, an empty target, and two targets
    // with colons, which belong to addresses and not to names. With several records the empty
    // target is just one more that cannot be used, hence the other message.
    const SrvChoice none = ChooseSrv({Rec(0, 0, "bad_name.test"), Rec(0, 0, "ok.test", 0), Rec(0, 0, ""), Rec(0, 0, "a::"),
                                      Rec(0, 0, "::1")},
                                     first);
    EXPECT_FALSE(none.record);
    EXPECT_NE(none.why.find("no usable"), std::string::npos) << none.why;
    // An invalid record of a better priority does not hide a good one.
    const SrvChoice good = ChooseSrv({Rec(0, 0, "a b.test"), Rec(5, 1, "good.test")}, first);
    ASSERT_TRUE(good.record);
    EXPECT_EQ(good.record->target, "good.test");
}

const char* const kAddress = "jo.smith@example.test";

// Wraps the servers in a minimal autoconfig file. The prolog goes between the XML declaration and
// the root element, the one place where a document type may stand.
std::string Config(const std::string& servers, const std::string& prolog = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + "<clientConfig version=\"1.1\">\n"
           "  <emailProvider id=\"example.test\">\n    <domain>example.test</domain>\n" +
           servers + "  </emailProvider>\n</clientConfig>\n";
}

// The values are put in as they are, without XML escaping, so a test can pass an entity such as
// "&host;" or a line break. By default the user name is the placeholder for the whole address.
std::string Server(const std::string& element, const std::string& type, const std::string& host, const std::string& port,
                   const std::string& socketType, const std::string& user = "%EMAILADDRESS%") {
    return "    <" + element + " type=\"" + type + "\">\n      <hostname>" + host + "</hostname>\n      <port>" + port +
           "</port>\n      <socketType>" + socketType + "</socketType>\n      <username>" + user +
           "</username>\n      <authentication>password-cleartext</authentication>\n    </" + element + ">\n";
}

// The POP3 servers are listed plain first, then STARTTLS, then implicit TLS, so a choice by the
// file's order would pick the worst one. The parser keeps that order in file.pop3, and
// ChooseAutoconfig makes the selection from it.
TEST(Autoconfig, SeveralServersImplicitTlsFirstAndPlaceholdersFilled) {
    const std::string xml = Config(Server("incomingServer", "imap", "imap.example.test", "993", "SSL") +
                                   Server("incomingServer", "pop3", "pop3.%EMAILDOMAIN%", "110", "plain") +
                                   Server("incomingServer", "pop3", "pop.example.test", "110", "STARTTLS") +
                                   Server("incomingServer", "pop3", " pops.example.test ", "995", "SSL", "%EMAILLOCALPART%") +
                                   Server("outgoingServer", "smtp", "smtp.example.test", "587", "STARTTLS") +
                                   Server("outgoingServer", "smtp", "smtp2.example.test", "587", "STARTTLS"));
    const AutoconfigFile file = ParseAutoconfig(xml, kAddress, 64 * 1024);
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.pop3.size(), 3u) << "the IMAP server is not one of them";
    // "%EMAILDOMAIN%" in the host name was replaced by the part of the address after the "@".
    EXPECT_EQ(file.pop3[0].host, "pop3.example.test");
    EXPECT_EQ(file.pop3[0].security, Security::none);
    const auto pop3 = ChooseAutoconfig(file.pop3);
    ASSERT_TRUE(pop3);
    // The file has spaces around this name, and they are trimmed before use.
    EXPECT_EQ(pop3->host, "pops.example.test");
    EXPECT_EQ(pop3->port, 995);
    EXPECT_EQ(pop3->security, Security::implicit_tls);
    EXPECT_EQ(pop3->user, "jo.smith");
    const auto smtp = ChooseAutoconfig(file.smtp);
    ASSERT_TRUE(smtp);
    EXPECT_EQ(smtp->host, "smtp.example.test") << "the file's order among equals";
    EXPECT_EQ(smtp->security, Security::starttls);
    EXPECT_EQ(smtp->user, kAddress);
}

// In order, the faults are: a host that becomes a mail address once filled in, a host with a line
// break, a port above 65535, a port with a letter after it, a socketType that is not known, and an
// empty host. Such an entry costs only itself, and the file as a whole still reads as ok.
TEST(Autoconfig, UnusableServersAreSkippedWithAReason) {
    const std::string xml = Config(Server("incomingServer", "pop3", "%EMAILADDRESS%", "995", "SSL") +
                                   Server("incomingServer", "pop3", "pop.example.test\nRSET", "995", "SSL") +
                                   Server("incomingServer", "pop3", "pop.example.test", "99999", "SSL") +
                                   Server("incomingServer", "pop3", "pop.example.test", "995x", "SSL") +
                                   Server("outgoingServer", "smtp", "smtp.example.test", "465", "TLS") +
                                   Server("outgoingServer", "smtp", "", "465", "SSL") +
                                   Server("outgoingServer", "smtp", "ok.example.test", "465", "SSL"));
    const AutoconfigFile file = ParseAutoconfig(xml, kAddress, 64 * 1024);
    ASSERT_TRUE(file.ok) << file.error;
    EXPECT_TRUE(file.pop3.empty());
    ASSERT_EQ(file.smtp.size(), 1u);
    EXPECT_EQ(file.smtp[0].host, "ok.example.test");
    // Four POP3 entries and two SMTP entries were left out, each with a reason of its own.
    EXPECT_EQ(file.skipped.size(), 6u);
    // One of the host names holds a line break. It must not reach the reason text, where it could
    // start a new line in a report and pass for another entry.
    for (const std::string& reason : file.skipped) EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
}

TEST(Autoconfig, RefusedFiles) {
    const std::string good = Config(Server("incomingServer", "pop3", "pop.example.test", "995", "SSL"));
    // The host would come from a local file through an external entity. The parser refuses the
    // document type itself, so the entity is not resolved.
    const std::string entity = Config(Server("incomingServer", "pop3", "&host;", "995", "SSL"),
                                      "<!DOCTYPE clientConfig [<!ENTITY host SYSTEM \"file:///etc/hostname\">]>\n");
    // The oversized file is a good one padded with spaces, which XML allows after the root
    // element. Its size is thus the only thing to object to.
    const std::map<std::string, std::pair<std::string, std::string>> cases = {
        {"malformed", {good.substr(0, good.size() / 2), "well-formed"}},
        {"not XML", {"<html><body>Not found", "well-formed"}},
        {"another root", {"<config><emailProvider/></config>", "clientConfig"}},
        {"no provider", {"<clientConfig version=\"1.1\"/>", "emailProvider"}},
        {"an entity declared", {entity, "document type"}},
        {"oversized", {good + std::string(64 * 1024, ' '), "larger than"}},
    };
    for (const auto& [what, xmlAndReason] : cases) {
        SCOPED_TRACE(what);
        const AutoconfigFile file = ParseAutoconfig(xmlAndReason.first, kAddress, 64 * 1024);
        EXPECT_FALSE(file.ok);
        EXPECT_NE(file.error.find(xmlAndReason.second), std::string::npos) << file.error;
        EXPECT_TRUE(file.pop3.empty());
    }
    // The limit is inclusive: a file is refused from one byte above it.
    EXPECT_TRUE(ParseAutoconfig(good, kAddress, good.size()).ok) << "a file of exactly the limit is read";
}

TEST(Autoconfig, PlaceholdersAreFilledOnceAndOnlyThose) {
    // The local part is itself "a%EMAILDOMAIN%" and the domain "b.test". Filling in one pass
    // leaves the inserted text alone; replacing one placeholder after another could turn it into
    // "ab.test".
    EXPECT_EQ(FillPlaceholders("%EMAILLOCALPART%@%EMAILDOMAIN%/%EMAILADDRESS%", "a%EMAILDOMAIN%@b.test"),
              "a%EMAILDOMAIN%@b.test/a%EMAILDOMAIN%@b.test")
        << "text that came from the address is not filled again";
    // A name that is not one of the known placeholders, and one without its closing "%", both stay
    // as they are.
    EXPECT_EQ(FillPlaceholders("%REALNAME% %EMAILLOCALPART", "a@b.test"), "%REALNAME% %EMAILLOCALPART");
}

}  // namespace
}  // namespace tessaline::discovery

namespace tessaline {
namespace {

TEST(ApplyDiscovery, FoundServersAreSetAndTheFallbackChangesNothing) {
    Discovery found;
    found.smtp = {"smtp.example.test", 465, Security::implicit_tls, DiscoverySource::srv, "_submissions._tcp.example.test", {}};
    // The fallback is a guess from the domain and not something found. ApplyDiscovery goes by this
    // source and leaves the POP3 options alone, although host and port are filled in here.
    found.pop3 = {"mail.example.test", 110, Security::none, DiscoverySource::fallback, "default", {}};
    Options options;
    options.pop3Security = Security::starttls;
    ApplyDiscovery(found, options);
    EXPECT_EQ(options.smtpServer, "smtp.example.test");
    EXPECT_EQ(options.smtpPort, 465);
    EXPECT_EQ(options.smtpSecurity, Security::implicit_tls);
    EXPECT_EQ(options.pop3Server, "");
    EXPECT_EQ(options.pop3Port, 0);
    EXPECT_EQ(options.pop3Security, Security::starttls) << "the host's own choice stays where nothing was found";

    // The same entry with a source that counts as found: now host, port and security are all
    // written, so port 110 goes together with STARTTLS.
    found.pop3 = {"pop.example.test", 110, Security::starttls, DiscoverySource::autoconfig, "https://x", "jo"};
    Options tlsLater;
    ApplyDiscovery(found, tlsLater);
    EXPECT_EQ(tlsLater.pop3Server, "pop.example.test");
    EXPECT_EQ(tlsLater.pop3Port, 110);
    EXPECT_EQ(tlsLater.pop3Security, Security::starttls);
}

TEST(Discover, AnAddressWithoutALookupDomainIsRefusedAtOnce) {
    // What is refused: no "@", nothing before or after it, an IP address in place of a domain, and
    // a space or line break in the domain. None of these gives a name that DNS could be asked for.
    for (const char* address : {"", "alice", "@example.test", "alice@", "alice@127.0.0.1", "alice@[::1]", "alice@::1",
                                "alice@exa mple.test", "alice@example.test\r\nRSET"}) {
        SCOPED_TRACE(address);
        try {
            Discover(address, std::chrono::seconds(1));
            ADD_FAILURE() << "looked up";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::invalid_argument);
            // The last address contains CR and LF. The message must not repeat the line feed, as
            // it would break a log entry in two.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

// With no time at all the result still has to be usable: "mail." in front of the domain, with the
// standard ports 25 and 110 and no encryption. The steps that were skipped are listed all the
// same, so the user can see why nothing was found.
TEST(Discover, NoTimeMeansTheDefaultWithoutAsking) {
    const Discovery result = Discover("alice@example.test", std::chrono::milliseconds(0));
    EXPECT_EQ(result.smtp.source, DiscoverySource::fallback);
    EXPECT_EQ(result.smtp.host, "mail.example.test");
    EXPECT_EQ(result.smtp.port, 25);
    EXPECT_EQ(result.pop3.host, "mail.example.test");
    EXPECT_EQ(result.pop3.port, 110);
    EXPECT_EQ(result.pop3.security, Security::none);
    ASSERT_EQ(result.tried.size(), 6u) << "four service names and two autoconfig places";
    for (const DiscoveryStep& step : result.tried) EXPECT_NE(step.outcome.find("no time left"), std::string::npos);
}

// Within the domain is the domain itself or a name under it, label by label; a name that only
// ends in the same letters, or holds the domain as a label further left, is outside.
TEST(WithinDomain, TheDomainAndNamesUnderItOnly) {
    // Case and a final dot make no difference. "badexample.com" ends in the same letters but has
    // no dot before them, and an empty domain contains no host, although every string ends in the
    // empty string.
    const struct {
        const char* host;
        const char* domain;
        bool within;
    } cases[] = {
        {"mail.example.com", "example.com", true},
        {"example.com", "example.com", true},
        {"Smtp.EXAMPLE.com.", "example.COM", true},
        {"a.b.example.com", "example.com", true},
        {"smtp.evil.net", "example.com", false},
        {"badexample.com", "example.com", false},
        {"example.com.evil.net", "example.com", false},
        {"com", "example.com", false},
        {"mail.example.com", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discovery::WithinDomain(c.host, c.domain), c.within) << c.host << " in " << c.domain;
}

// What stands in the way of a log-in, and the user's confirmation taking it away.
TEST(Caution, AForeignTargetUntilConfirmedAndAPlainServerAlways) {
    // The result is put together by hand, so outsideDomain is set here too; CautionFor reads the
    // flag from the server's entry. The SMTP server is encrypted but foreign, and the POP3 server
    // is within the domain but plain, which keeps the two cautions apart.
    Discovery found;
    found.domain = "example.com";
    found.smtp = {"smtp.evil.net", 465, Security::implicit_tls, DiscoverySource::srv, "_submissions._tcp.example.com", {}};
    found.smtp.outsideDomain = true;
    found.pop3 = {"pop.example.com", 110, Security::none, DiscoverySource::autoconfig,
                  "https://autoconfig.example.com/mail/config-v1.1.xml", {}};

    EXPECT_EQ(CautionFor(found.smtp), ServerCaution::outside_domain);
    const std::string foreign = CautionText(found.smtp, found.domain);
    EXPECT_NE(foreign.find("smtp.evil.net"), std::string::npos) << foreign;
    EXPECT_NE(foreign.find("outside example.com"), std::string::npos) << foreign;
    EXPECT_EQ(CautionFor(found.pop3), ServerCaution::plain);
    EXPECT_NE(CautionText(found.pop3, found.domain).find("socketType \"plain\""), std::string::npos);
    const std::vector<std::string> report = discovery::Report(found);
    // The report repeats the same sentence as a line of its own, indented, so the user reads the
    // same words in both places.
    EXPECT_NE(std::find(report.begin(), report.end(), "  caution: " + foreign), report.end());

    EXPECT_FALSE(ConfirmServer(found, "pop.example.com")) << "only a server outside the domain awaits confirmation";
    // A longer name that begins with the right host is no match: the whole name has to be equal,
    // and a refused confirmation changes nothing.
    EXPECT_FALSE(ConfirmServer(found, "smtp.evil.net.example.com"));
    EXPECT_EQ(CautionFor(found.smtp), ServerCaution::outside_domain);
    // The host is compared without regard to case or a final dot, so what a user types by hand is
    // accepted.
    EXPECT_TRUE(ConfirmServer(found, "SMTP.Evil.Net."));
    EXPECT_TRUE(found.smtp.confirmed);
    EXPECT_EQ(CautionFor(found.smtp), ServerCaution::none);
    EXPECT_EQ(CautionText(found.smtp, found.domain), "");
    EXPECT_EQ(CautionFor(found.pop3), ServerCaution::plain) << "confirming a host makes no plain connection safe";
}

// The table answers without the network: a known provider's servers even with no time at all,
// with the whole address as the user name; nothing is said of a domain it does not know.
TEST(Discover, AKnownProviderIsFoundWithoutTheNetwork) {
    // The time limit of 0 rules out a lookup, so these values can only come from the built-in
    // table. In the fallback test the same limit gives "mail." and the domain.
    const Discovery result = Discover("alice@gmail.com", std::chrono::milliseconds(0));
    EXPECT_EQ(result.domain, "gmail.com");
    EXPECT_EQ(result.smtp.source, DiscoverySource::provider_table);
    EXPECT_EQ(result.smtp.host, "smtp.gmail.com");
    EXPECT_EQ(result.smtp.port, 465);
    EXPECT_EQ(result.smtp.security, Security::implicit_tls);
    EXPECT_EQ(result.pop3.host, "pop.gmail.com");
    EXPECT_EQ(result.pop3.port, 995);
    EXPECT_EQ(result.pop3.user, "alice@gmail.com");
    EXPECT_EQ(CautionFor(result.pop3), ServerCaution::none);
    // Guards the calls to back() that follow, which need a list that is not empty.
    ASSERT_FALSE(result.tried.empty());
    EXPECT_EQ(result.tried.back().what, "known providers");
    EXPECT_EQ(result.tried.back().outcome,
              "Google; smtp: found smtp.gmail.com:465 (implicit TLS); pop3: found pop.gmail.com:995 (implicit TLS)");

    Options options;
    // The provider table counts as a found source, unlike the fallback, so its servers, security
    // and user name all reach the options.
    ApplyDiscovery(result, options);
    EXPECT_EQ(options.pop3Server, "pop.gmail.com");
    EXPECT_EQ(options.pop3Security, Security::implicit_tls);
    EXPECT_EQ(options.pop3User, "alice@gmail.com");
}

}  // namespace
}  // namespace tessaline
