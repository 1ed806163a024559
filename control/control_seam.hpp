#pragma once
// For the project's own tests and benchmarks: a control whose sockets connect through another
// network (the scripted one) instead of the real one, and whose server discovery may be a
// stand-in for Discover. Not installed.

#include <memory>

#include <tessaline/qorvane.hpp>

#include "control/server_finder.hpp"
#include "socket/network.hpp"

namespace tessaline::internal {

struct ControlSeam {
    std::shared_ptr<net::Network> network;
    control::DiscoverFunction discover;  // empty: Discover

    static std::unique_ptr<Qorvane> Make(Options options, std::shared_ptr<net::Network> network,
                                         control::DiscoverFunction discover = {}) {
        return std::unique_ptr<Qorvane>(
            new Qorvane(std::move(options), ControlSeam{std::move(network), std::move(discover)}));
    }
};

}  // namespace tessaline::internal
