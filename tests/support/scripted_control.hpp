#pragma once
// A control on a scripted network, with its warnings and trace collected.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <tessaline/qorvane.hpp>

#include "control/control_seam.hpp"
#include "socket/scripted_network.hpp"

namespace tessaline::testing {

using namespace std::chrono_literals;
using net::Script;
using net::ScriptStep;

struct ScriptedControl {
    explicit ScriptedControl(std::chrono::milliseconds timeout = 2s, Options options = {}) {
        options.timeout = timeout;
        if (!options.warning) options.warning = [this](const std::string& text) { warnings.push_back(text); };
        if (!options.trace) {
            options.trace = [this](const TraceLine& line) {
                trace.push_back(std::string(line.direction == TraceLine::Direction::sent ? "> " : "< ") +
                                std::string(line.text));
            };
        }
        control = internal::ControlSeam::Make(std::move(options), network);
    }

    // Runs the event loop until FlgBusy is false, for at most `limit`. True when it became false.
    bool RunUntilIdle(std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (control->FlgBusy.IsTrue() && std::chrono::steady_clock::now() < deadline)
            ProcessPendingEvents(10ms);
        return !control->FlgBusy.IsTrue();
    }

    Qorvane& operator*() { return *control; }
    Qorvane* operator->() { return control.get(); }

    std::shared_ptr<net::ScriptedNetwork> network = std::make_shared<net::ScriptedNetwork>();
    std::vector<std::string> warnings;
    std::vector<std::string> trace;
    std::unique_ptr<Qorvane> control;
};

}  // namespace tessaline::testing
