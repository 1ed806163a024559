#pragma once
// Scripts of SMTP servers for the scripted network.

#include <string>

#include "socket/scripted_network.hpp"

namespace tessaline::testing {

inline constexpr const char* kSender = "alice@example.com";
inline constexpr const char* kRecipient = "bob@example.org";

// A server that takes the message: each step answers the line the control must send. With
// Then::wait after QUIT it never answers QUIT and never closes.
inline net::Script AcceptingServer(const std::string& host = "mail.example.com",
                                   net::ScriptStep::Then afterQuit = net::ScriptStep::Then::close) {
    using Then = net::ScriptStep::Then;
    net::ScriptStep quit{"QUIT", {}, afterQuit};
    if (afterQuit == Then::close) quit.reply = {"221 2.0.0 Bye\r\n"};
    return net::Script{net::Script::Connect::accept,
                       {
                           {"", {"220 " + host + " ESMTP\r\n"}},
                           {"HELO " + host, {"250 " + host + "\r\n"}},
                           {std::string("MAIL FROM:<") + kSender + ">", {"250 2.1.0 Ok\r\n"}},
                           {std::string("RCPT TO:<") + kRecipient + ">", {"250 2.1.5 Ok\r\n"}},
                           {"DATA", {"354 End data with <CR><LF>.<CR><LF>\r\n"}},
                           {".", {"250 2.0.0 Ok: queued as 12345\r\n"}},
                           quit,
                       }};
}

}  // namespace tessaline::testing
