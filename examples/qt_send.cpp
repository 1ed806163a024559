// Sends one message from a Qt program: the control as a QObject, its end as a signal.
//   qt_send_example FROM TO [ROUTE]     ROUTE: mail.example.test:25=127.0.0.1:2525, say
#include <QApplication>

#include <iostream>

#include <tessaline/qt/qorvane_object.hpp>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // An empty address would get the control's warning as a modal message box, which waits for
    // a click that never comes on a platform without a screen (offscreen).
    if (argc < 3 || !*argv[1] || !*argv[2]) {
        std::cerr << "usage: qt_send_example FROM TO [HOST:PORT=HOST2:PORT2]\n";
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
    tessaline::qt::QorvaneObject ctl(options);
    ctl.setLocalEmailAddress(QString::fromUtf8(argv[1]));
    ctl.setRemoteEmailAddress(QString::fromUtf8(argv[2]));
    ctl.setSendSubject(QStringLiteral("Hello from Qt"));
    ctl.setSendMessage(QStringLiteral("Sent by the Qt example."));
    int status = 1;
    QObject::connect(&ctl, &tessaline::qt::QorvaneObject::sendFinished, &app,
                     [&](const tessaline::qt::SendResult& result) {
                         std::cout << (result.sent ? "sent: " : "not sent: ") << result.message.toStdString() << "\n";
                         status = result.sent ? 0 : 1;
                         app.quit();
                     });
    if (!ctl.SendMail()) return 1;
    app.exec();
    return status;
}
