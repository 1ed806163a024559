#pragma once
// How get prints messages: a line of the list, a message as a mail program shows it, as the
// server holds it, or as a line of JSON.

#include <string>
#include <string_view>

#include <tessaline/qorvane.hpp>

namespace tessaline::cli {

// What get prints of the messages, from the command line.
struct Printing {
    tessaline::Integer show = 0;  // --show N; 0: every message
    bool printed = false;         // --show, --all, --raw or --json: messages are printed, not listed
    bool raw = false;
    bool json = false;
    std::string saveDir;          // --save-attachments
};

// A line of the list: the table's raw fields, made safe to show.
void PrintListLine(int n, const tessaline::Qorvane& ctl);

// Message n as the command line asks: as the server holds it, as JSON, or as a mail program
// shows it.
void PrintMessage(std::string_view message, tessaline::Integer n, const std::string* uid, const Printing& p);

}  // namespace tessaline::cli
