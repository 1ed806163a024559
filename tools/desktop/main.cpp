// tessaline-desktop: a mail program on the Tessaline control. Gets each account's mail into its
// local folders, shows it, writes and sends messages.
//
//   tessaline-desktop [--address ADDRESS] [--to ADDRESS] [--route HOST:PORT=HOST2:PORT2]...
//                     [--timeout SECONDS] [mailto:LINK]
//
// The accounts are kept between runs (their passwords and sign-ins in the keyring); the first
// run offers to set one up. --address shows the kept account of that address, or one made for
// this run only from the program's defaults; --to is the first recipient of the first message
// written. --route and --timeout apply to every account for this run.

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <optional>

#include <tessaline/options.hpp>

#include "account.hpp"
#include "desktop_window.hpp"
#include "mailto.hpp"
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
    parser.addPositionalArgument(QStringLiteral("mailto"),
                                 QStringLiteral("A mailto: link to write to (as the desktop hands one over)."),
                                 QStringLiteral("[mailto:ADDRESS?subject=...]"));
    parser.process(app);
    std::optional<tessaline::desktop::Composed> linked;
    if (!parser.positionalArguments().isEmpty()) {
        linked = tessaline::desktop::MailtoDraft(parser.positionalArguments().front());
        if (!linked || parser.positionalArguments().size() > 1) {
            std::fprintf(stderr, "tessaline-desktop: %s is not a mailto: link to one or more addresses\n",
                         qPrintable(parser.positionalArguments().front()));
            return 2;
        }
    }

    tessaline::Options options = tessaline::desktop::DesktopDefaults();
    tessaline::desktop::RunSettings run;
    for (const QString& text : parser.values(route)) {
        auto parsed = tessaline::Route::Parse(text.toStdString());
        if (!parsed) {
            std::fprintf(stderr, "tessaline-desktop: --route %s is not HOST:PORT=HOST2:PORT2\n", qPrintable(text));
            return 2;
        }
        options.routes.push_back(*parsed);
        run.routes.push_back(*parsed);
    }
    if (parser.isSet(timeout)) {
        bool ok = false;
        const int seconds = parser.value(timeout).toInt(&ok);
        if (!ok || seconds < 1 || seconds > 86400) {
            std::fprintf(stderr, "tessaline-desktop: --timeout wants a number of seconds from 1 to 86400\n");
            return 2;
        }
        options.timeout = std::chrono::seconds(seconds);
        run.timeout = options.timeout;
    }

    tessaline::desktop::AccountStore store;
    const QString wanted = parser.value(address).trimmed();
    tessaline::desktop::DesktopWindow window(&store, run);
    if (!wanted.isEmpty() && !window.ShowAccountOf(wanted)) {
        tessaline::desktop::Account once;  // for this run only: nothing of it is kept
        once.address = wanted;
        once.options = options;
        window.UseAccount(once);
    }
    window.Prefill(QString(), parser.value(to));
    window.resize(1000, 700);
    window.show();
    if (linked) window.WriteFrom(*linked);
    window.StartChecking();
    return QApplication::exec();
}
