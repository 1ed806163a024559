// Sends one message and waits for the end of the conversation.
//   send_example FROM TO [ROUTE]     ROUTE: mail.example.test:25=127.0.0.1:2525, say
#include <iostream>

#include <tessaline/qorvane.hpp>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc < 3) {
        std::cerr << "usage: send_example FROM TO [HOST:PORT=HOST2:PORT2]\n";
        return 2;
    }
    tessaline::Options options;
    if (argc > 3) {
        auto route = tessaline::Route::Parse(argv[3]);
        if (!route) {
            std::cerr << "not a route: " << argv[3] << "\n";
            return 2;
        }
        options.routes.push_back(*route);
    }

    tessaline::Qorvane ctl(options);
    ctl.LocalEmailAddress = argv[1];
    ctl.RemoteEmailAddress = argv[2];
    ctl.sendSubject = "Hello from Tessaline";
    ctl.sendMessage = "Sent by the send example.";
    ctl.SendMail();
    // Wait on the outcome, not on FlgBusy: after a warning (a missing address) the flag stays
    // true, while the outcome is failed at once.
    while (ctl.LastSendOutcome().state == tessaline::SendOutcome::State::in_progress)
        tessaline::ProcessPendingEvents(100ms);

    std::cout << ctl.LastSendOutcome().message << "\n";
    return ctl.LastSendOutcome().Sent() ? 0 : 1;
}
