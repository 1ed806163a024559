#pragma once
// DNS service records: reading an answer as the resolver returns it, choosing one record by
// priority and weight, and asking the system's resolver.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::discovery {

struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;  // without its final dot; empty for the target ".": the service is not offered
};

struct SrvAnswer {
    enum class Kind {
        records,    // an answer for the name asked (records may still be empty)
        no_domain,  // the name does not exist
        failed,     // a malformed answer, one for another name, or a server failure
    };
    Kind kind = Kind::failed;
    std::vector<SrvRecord> records;
    std::string error;  // for failed
};

// Reads a DNS response to the SRV question for qname. Only records whose owner is qname count;
// an answer to any other question is refused whole.
SrvAnswer ParseSrvAnswer(std::span<const unsigned char> message, std::string_view qname);

// Returns a number from 0 to max inclusive, evenly spread.
using PickNumber = std::function<std::uint32_t(std::uint32_t max)>;

struct SrvChoice {
    std::optional<SrvRecord> record;
    std::string why;  // when nothing was chosen: "no records", "not offered (target \".\")"...
};

// One record to use: among the usable ones (a valid host name as target, a port) of the lowest
// priority, one chosen at random in proportion to its weight; weight 0 only when every weight
// of that priority is 0 or by the luck of a draw of 0, as service records are meant to be read.
SrvChoice ChooseSrv(const std::vector<SrvRecord>& records, const PickNumber& pick);

// A PickNumber from a random device.
std::uint32_t RandomNumber(std::uint32_t max);

struct SrvQuery {
    SrvAnswer answer;
    bool resolverSilent = false;  // the name servers gave no answer in time
};

// Asks the system's resolver (its own state, so any thread may ask) for the SRV records of
// qname, waiting at most about `wait` (in whole seconds, at least one).
SrvQuery QuerySrv(const std::string& qname, std::chrono::milliseconds wait);

}  // namespace tessaline::discovery
