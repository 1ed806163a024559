// A DNS answer to the SRV question, arbitrary bytes (after a byte that picks the name asked and a
// byte for the random draw), read as the resolver's answer for that name. The message is copied
// to a buffer of exactly its length, so that AddressSanitizer stops any read past it. Every
// answer must read as records, no such name or a failure with its reason; every record's target
// must be a domain name as DNS holds one (labels of 1 to 63 bytes, none holding a dot, at most
// 253 characters written out); a refused answer keeps no records. The record chosen among them
// must be one of them, of the lowest usable priority, with a port and a target that is a host
// name a connection can go to.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/dns_srv.hpp"
#include "fuzz/check.hpp"
#include "fuzz/text_checks.hpp"

namespace tessaline::fuzzing {
namespace {

constexpr std::string_view kNames[] = {
    "_submissions._tcp.example.test",
    "_pop3s._tcp.example.test",
    "_submission._tcp.EXAMPLE.test.",
    "_pop3._tcp.mail.example.test",
};

// A name as ParseSrvAnswer gives it: the labels joined by dots, no final dot, the root empty.
bool IsWireName(std::string_view name) {
    if (name.empty()) return true;
    if (name.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63) return false;
            label = 0;
        } else {
            ++label;
        }
    }
    return true;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    const std::string qname(kNames[data[0] % std::size(kNames)]);
    const std::uint8_t draw = data[1];
    const std::vector<unsigned char> message(data + 2, data + size);

    const discovery::SrvAnswer answer = discovery::ParseSrvAnswer(message, qname);
    switch (answer.kind) {
    case discovery::SrvAnswer::Kind::failed:
        Require(!answer.error.empty(), "a refused answer says why");
        Require(answer.records.empty(), "a refused answer keeps no records");
        return;
    case discovery::SrvAnswer::Kind::no_domain:
        Require(answer.records.empty(), "no such name, no records");
        return;
    case discovery::SrvAnswer::Kind::records: break;
    }
    Require(message.size() >= 12 && (message[2] & 0x80) != 0 && (message[3] & 0x0F) == 0,
            "records come from a response without an error code");
    // A record takes at least 11 bytes of the message (a pointer for its owner, type, class,
    // TTL, data length) and its data at least 7 more.
    Require(answer.records.size() * 18 <= message.size(), "no more records than the message can hold");
    const std::size_t answerCount = static_cast<std::size_t>(message[6]) << 8 | message[7];
    Require(answer.records.size() <= answerCount, "no more records than the answer counts");
    for (const discovery::SrvRecord& record : answer.records)
        Require(IsWireName(record.target), "a record's target is a domain name as DNS holds one");

    std::uint32_t asked = 0;
    const discovery::SrvChoice choice = discovery::ChooseSrv(answer.records, [&](std::uint32_t max) {
        asked = max;
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(max) * draw / 255);
    });
    if (!choice.record) {
        Require(!choice.why.empty(), "nothing chosen says why");
        return;
    }
    const discovery::SrvRecord& chosen = *choice.record;
    Require(IsDnsHostName(chosen.target), "the record chosen names a host name");
    Require(chosen.port >= 1, "the record chosen has a port from 1 to 65535");
    bool among = false;
    std::uint32_t weights = 0;
    for (const discovery::SrvRecord& record : answer.records) {
        among = among || (record.target == chosen.target && record.port == chosen.port &&
                          record.priority == chosen.priority && record.weight == chosen.weight);
        if (IsDnsHostName(record.target) && record.port != 0) {
            Require(record.priority >= chosen.priority, "the record chosen is of the lowest usable priority");
            if (record.priority == chosen.priority) weights += record.weight;
        }
    }
    Require(among, "the record chosen is one of the answer's");
    Require(asked == weights, "the draw is over the weights of the best priority");
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
