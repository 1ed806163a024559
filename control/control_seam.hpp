#pragma once
// For the project's own tests and benchmarks: a control whose sockets connect through another
// network (the scripted one) instead of the real one. Not installed.

#include <memory>

#include <tessaline/qorvane.hpp>

#include "socket/network.hpp"

namespace tessaline::internal {

struct ControlSeam {
    std::shared_ptr<net::Network> network;

    static std::unique_ptr<Qorvane> Make(Options options, std::shared_ptr<net::Network> network) {
        return std::unique_ptr<Qorvane>(new Qorvane(std::move(options), ControlSeam{std::move(network)}));
    }
};

}  // namespace tessaline::internal
