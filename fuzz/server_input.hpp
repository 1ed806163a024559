#pragma once
// How a fuzz input becomes a scripted server: a byte of settings, then the server's replies,
// each cut into deliveries at points the input chooses.
//
//   input   := settings reply*
//   reply   := control length-high length-low cut* byte*
//   control := bits 0-2 the number of cuts, bits 3-4 what the server does after the reply
//              (0 or 3 wait, 1 close, 2 reset), bit 5 the reply comes unasked, right after the
//              one before it, instead of answering the next line the client sends
//   cut     := one byte: the reply is cut at cut * length / 256
//
// A length runs to the end of the input where the input is shorter. The first reply is the
// greeting. Writing inputs: EncodeReply.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "socket/scripted_network.hpp"

namespace tessaline::fuzzing {

struct ServerInput {
    std::uint8_t settings = 0;
    net::Script script;
    std::string everything;  // every byte the server may send, in order
};

inline ServerInput ParseServerInput(const std::uint8_t* data, std::size_t size) {
    ServerInput input;
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    input.settings = next();
    while (at < size) {
        const std::uint8_t control = next();
        std::size_t length = static_cast<std::size_t>(next()) << 8;
        length |= next();
        std::vector<std::size_t> cuts;
        for (int i = 0; i < (control & 7); ++i) cuts.push_back(next());
        length = std::min(length, size - at);
        std::string bytes(reinterpret_cast<const char*>(data + at), length);
        at += length;
        for (std::size_t& cut : cuts) cut = cut * length / 256;
        std::sort(cuts.begin(), cuts.end());
        cuts.push_back(length);

        std::vector<std::string> pieces;
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            if (cut > from) pieces.push_back(bytes.substr(from, cut - from));
            from = std::max(from, cut);
        }
        input.everything += bytes;

        using Then = net::ScriptStep::Then;
        const int thenBits = (control >> 3) & 3;
        const Then then = thenBits == 1 ? Then::close : thenBits == 2 ? Then::reset : Then::wait;
        const bool unasked = (control & 0x20) != 0;
        auto& steps = input.script.steps;
        if (steps.empty() || !unasked) {
            net::ScriptStep step{"", std::move(pieces), then};
            step.afterAnyLine = !steps.empty();
            steps.push_back(std::move(step));
        } else {
            for (std::string& piece : pieces) steps.back().reply.push_back(std::move(piece));
            steps.back().then = then;
        }
    }
    return input;
}

// One reply in the input's form, cut into `pieces` deliveries of about equal size.
inline std::string EncodeReply(std::string_view bytes, int pieces = 1, bool unasked = false, int then = 0) {
    pieces = std::clamp(pieces, 1, 8);
    std::string out;
    out += static_cast<char>((pieces - 1) | (then << 3) | (unasked ? 0x20 : 0));
    const std::size_t length = std::min<std::size_t>(bytes.size(), 0xFFFF);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    for (int i = 1; i < pieces; ++i) out += static_cast<char>(i * 256 / pieces);
    out += bytes.substr(0, length);
    return out;
}

}  // namespace tessaline::fuzzing
