// tessaline-desktop: the control on a Qt form. Sends a message, gets the mailbox, shows it.
//
//   tessaline-desktop [--address ADDRESS] [--to ADDRESS] [--route HOST:PORT=HOST2:PORT2]...
//                     [--timeout SECONDS]
//
// The password is typed into the form (it shows as bullets) and goes nowhere but the control.
// The servers, security, ports, certificates, pipelining, whole messages or their first lines,
// only new messages and your name are in the window's settings.

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <exception>
#include <memory>

#include <tessaline/options.hpp>

#include "desktop_window.hpp"
#include "settings_dialog.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tessaline-desktop"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Sends and gets mail through the Tessaline control."));
    parser.addHelpOption();
    const QCommandLineOption address(QStringLiteral("address"), QStringLiteral("Your address, to start with."),
                                     QStringLiteral("ADDRESS"));
    const QCommandLineOption to(QStringLiteral("to"), QStringLiteral("The recipient, to start with."),
                                QStringLiteral("ADDRESS"));
    const QCommandLineOption route(QStringLiteral("route"),
                                   QStringLiteral("Connect to HOST2:PORT2 where the control names HOST:PORT."),
                                   QStringLiteral("HOST:PORT=HOST2:PORT2"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Seconds to wait for a connection and each reply (60)."),
                                     QStringLiteral("SECONDS"));
    parser.addOptions({address, to, route, timeout});
    parser.process(app);

    tessaline::Options options = tessaline::desktop::DesktopDefaults();
    for (const QString& text : parser.values(route)) {
        auto parsed = tessaline::Route::Parse(text.toStdString());
        if (!parsed) {
            std::fprintf(stderr, "tessaline-desktop: --route %s is not HOST:PORT=HOST2:PORT2\n", qPrintable(text));
            return 2;
        }
        options.routes.push_back(*parsed);
    }
    if (parser.isSet(timeout)) {
        bool ok = false;
        const int seconds = parser.value(timeout).toInt(&ok);
        if (!ok || seconds < 1 || seconds > 86400) {
            std::fprintf(stderr, "tessaline-desktop: --timeout wants a number of seconds from 1 to 86400\n");
            return 2;
        }
        options.timeout = std::chrono::seconds(seconds);
    }

    std::unique_ptr<tessaline::desktop::DesktopWindow> window;
    try {
        window = std::make_unique<tessaline::desktop::DesktopWindow>(std::move(options));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaline-desktop: %s\n", e.what());
        return 2;
    }
    window->Prefill(parser.value(address), parser.value(to));
    window->resize(860, 720);
    window->show();
    return QApplication::exec();
}
