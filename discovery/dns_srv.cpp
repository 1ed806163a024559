#include "discovery/dns_srv.hpp"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "common/text.hpp"

namespace tessaline::discovery {
namespace {

constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderSize = 12;

// A bounds-checked reader over one DNS message.
class MessageReader {
public:
    explicit MessageReader(std::span<const unsigned char> message) : message_(message) {}

    // The first test keeps the unsigned subtraction from wrapping round to a huge value if the
    // cursor is past the end.
    bool Has(std::size_t count) const { return at_ <= message_.size() && message_.size() - at_ >= count; }
    std::size_t At() const { return at_; }
    // Moves without a check, so the caller must have asked Has for these bytes first.
    void Skip(std::size_t count) { at_ += count; }

    // Reads big-endian, as DNS sends numbers: the bytes 01 2C give 300. On failure the cursor
    // stays where it was.
    std::optional<std::uint16_t> U16() {
        if (!Has(2)) return std::nullopt;
        const auto value = static_cast<std::uint16_t>(message_[at_] << 8 | message_[at_ + 1]);
        at_ += 2;
        return value;
    }

    // A domain name, compression pointers followed; nothing for a malformed one. The name has no
    // final dot; the root is the empty name.
    std::optional<std::string> Name() {
        std::string name;
        std::size_t position = at_;
        std::optional<std::size_t> resumeAt;  // where reading goes on after the first pointer
        std::size_t wireLength = 0;
        // Every pointer must lead backwards, so a name has at most as many jumps as the message
        // has bytes; this bound also keeps a loop of pointers finite.
        for (std::size_t steps = 0; steps <= message_.size(); ++steps) {
            if (position >= message_.size()) return std::nullopt;
            const unsigned char length = message_[position];
            if ((length & 0xC0) == 0xC0) {
                if (position + 1 >= message_.size()) return std::nullopt;
                // The low six bits and the next byte form an offset from the start of the message:
                // C0 0C gives 12, the first byte after the header.
                const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | message_[position + 1];
                if (target >= position) return std::nullopt;
                // Only the first pointer sets this: the name's own bytes end there, whatever
                // further jumps its text takes. The cursor itself moves only once the whole name
                // has been read.
                if (!resumeAt) resumeAt = position + 2;
                position = target;
                continue;
            }
            if ((length & 0xC0) != 0) return std::nullopt;  // label types nobody uses
            if (length == 0) {
                at_ = resumeAt.value_or(position + 1);
                return name;
            }
            // Counts the length byte and the label on every pass, so a loop runs into the limit
            // too: a one-letter label followed by a pointer back to it adds 2 per round and is
            // refused at 256, if the step bound has not ended it before.
            wireLength += length + 1u;
            if (wireLength > 255 || position + 1 + length > message_.size()) return std::nullopt;
            if (!name.empty()) name += '.';
            for (std::size_t i = 0; i < length; ++i) {
                const unsigned char c = message_[position + 1 + i];
                // A dot inside a label would read as two labels: such a name is refused.
                if (c == '.') return std::nullopt;
                name += static_cast<char>(c);
            }
            position += 1u + length;
        }
        return std::nullopt;
    }

private:
    std::span<const unsigned char> message_;
    std::size_t at_ = 0;
};

bool SameName(std::string_view a, std::string_view b) {
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    // The four-iterator form also compares lengths, so a name never matches a mere prefix of
    // itself. The unsigned char parameters keep tolower defined for bytes above 127.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

SrvAnswer Failed(std::string why) {
    SrvAnswer answer;
    answer.kind = SrvAnswer::Kind::failed;
    answer.error = std::move(why);
    return answer;
}

}  // namespace

SrvAnswer ParseSrvAnswer(std::span<const unsigned char> message, std::string_view qname) {
    MessageReader reader(message);
    if (!reader.Has(kHeaderSize)) return Failed("a malformed answer (too short)");
    reader.Skip(2);  // the query id, which the resolver has matched
    // The header check above covers all twelve bytes, so these three reads cannot come back empty.
    const std::uint16_t flags = *reader.U16();
    const std::uint16_t questions = *reader.U16();
    const std::uint16_t answers = *reader.U16();
    reader.Skip(4);  // authority and additional counts: nothing there is used
    if ((flags & 0x8000) == 0) return Failed("a malformed answer (not a response)");
    // The low four bits hold the response code: flags of 0x8183 have the response bit set and give
    // 3, the name does not exist.
    const int rcode = flags & 0x000F;
    if (rcode == 3) return SrvAnswer{SrvAnswer::Kind::no_domain, {}, {}};
    if (rcode != 0) return Failed("the name server failed (response code " + std::to_string(rcode) + ")");
    if (questions != 1) return Failed("a malformed answer (" + std::to_string(questions) + " questions)");

    auto asked = reader.Name();
    auto askedType = reader.U16();
    auto askedClass = reader.U16();
    if (!asked || !askedType || !askedClass) return Failed("a malformed answer (question)");
    if (!SameName(*asked, qname) || *askedType != kTypeSrv || *askedClass != kClassIn)
        return Failed("an answer to another question (" + *asked + ")");

    SrvAnswer result;
    result.kind = SrvAnswer::Kind::records;
    for (std::uint16_t i = 0; i < answers; ++i) {
        auto owner = reader.Name();
        auto type = reader.U16();
        auto recordClass = reader.U16();
        auto ttlHigh = reader.U16();
        auto ttlLow = reader.U16();
        auto dataLength = reader.U16();
        // Checking dataLength covers the four numbers before it: a read that lacks bytes does not
        // move the cursor, so every later one fails as well. That is what allows type and
        // recordClass to be dereferenced below.
        if (!owner || !dataLength || !reader.Has(*dataLength)) return Failed("a malformed answer (record)");
        (void)ttlHigh;
        (void)ttlLow;
        const std::size_t dataEnd = reader.At() + *dataLength;
        // A CNAME on the way, or a record for another name: not this domain's own SRV record.
        if (*type != kTypeSrv || *recordClass != kClassIn || !SameName(*owner, qname)) {
            reader.Skip(*dataLength);
            continue;
        }
        SrvRecord record;
        auto priority = reader.U16();
        auto weight = reader.U16();
        auto port = reader.U16();
        auto target = reader.Name();
        // The target must end exactly where the record's data does. With a length of 8, three
        // numbers take 6 bytes and a compression pointer the last 2; anything shorter or longer
        // would put the next record out of step.
        if (!target || reader.At() != dataEnd || !priority || !weight || !port)
            return Failed("a malformed answer (SRV data)");
        record.priority = *priority;
        record.weight = *weight;
        record.port = *port;
        record.target = *target;
        result.records.push_back(std::move(record));
    }
    return result;
}

SrvChoice ChooseSrv(const std::vector<SrvRecord>& records, const PickNumber& pick) {
    if (records.empty()) return {std::nullopt, "no records"};
    const bool allNotOffered =
        std::all_of(records.begin(), records.end(), [](const SrvRecord& r) { return r.target.empty(); });
    if (allNotOffered) return {std::nullopt, "not offered (target \".\")"};

    std::vector<SrvRecord> usable;
    for (const SrvRecord& r : records)
        if (!r.target.empty() && r.port != 0 && text::IsHostName(r.target)) usable.push_back(r);
    if (usable.empty()) return {std::nullopt, "no usable record (an invalid target or port 0)"};

    const std::uint16_t best =
        std::min_element(usable.begin(), usable.end(), [](const SrvRecord& a, const SrvRecord& b) {
            return a.priority < b.priority;
        })->priority;
    std::vector<SrvRecord> group;
    for (const SrvRecord& r : usable)
        if (r.priority == best) group.push_back(r);
    // Weight 0 first, so that it is chosen only on a draw of 0 or when all weights are 0.
    std::stable_partition(group.begin(), group.end(), [](const SrvRecord& r) { return r.weight == 0; });
    std::uint32_t total = 0;
    for (const SrvRecord& r : group) total += r.weight;
    const std::uint32_t draw = std::min(pick(total), total);
    std::uint32_t running = 0;
    for (const SrvRecord& r : group) {
        running += r.weight;
        if (running >= draw) return {r, {}};
    }
    return {group.back(), {}};
}

std::uint32_t RandomNumber(std::uint32_t max) {
    // One generator per thread needs no lock; it is seeded once, on the thread's first call.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>(0, max)(generator);
}

SrvQuery QuerySrv(const std::string& qname, std::chrono::milliseconds wait) {
    SrvQuery query;
    struct __res_state state {};
    if (res_ninit(&state) != 0) {
        query.answer = Failed("the resolver could not be set up");
        return query;
    }
    // One try at each name server, each given an equal share of the wait. res_nquery counts in
    // whole seconds.
    const int servers = std::max(1, state.nscount);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    // A wait of 5000 ms over two servers gives 2 seconds each; 500 ms rounds down to 0 and is
    // raised to 1.
    state.retrans = static_cast<int>(std::clamp<long long>(seconds / servers, 1, RES_MAXRETRANS));
    state.retry = 1;
    std::vector<unsigned char> buffer(65535);
    const int length = res_nquery(&state, qname.c_str(), ns_c_in, ns_t_srv, buffer.data(), static_cast<int>(buffer.size()));
    // Read before res_nclose, while the state is still open.
    const int hostError = state.res_h_errno;
    res_nclose(&state);
    if (length >= 0) {
        buffer.resize(std::min(static_cast<std::size_t>(length), buffer.size()));
        query.answer = ParseSrvAnswer(buffer, qname);
        return query;
    }
    switch (hostError) {
    case HOST_NOT_FOUND: query.answer = {SrvAnswer::Kind::no_domain, {}, {}}; break;
    // The name exists but has no SRV record: a valid, empty answer, which ChooseSrv reports as "no
    // records".
    case NO_DATA: query.answer = {SrvAnswer::Kind::records, {}, {}}; break;
    case TRY_AGAIN:
        query.answer = Failed("no answer from the name servers in time (or a server failure)");
        query.resolverSilent = true;
        break;
    default: query.answer = Failed("the look-up failed"); break;
    }
    return query;
}

}  // namespace tessaline::discovery
