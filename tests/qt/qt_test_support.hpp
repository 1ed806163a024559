/*
 * Each connection to the server runs one loop: arriving bytes are cut into CR LF lines, an answer
 * function turns each line into a reply, and a single-shot timer writes that reply after the
 * delay. The SMTP and POP3 answer functions supply the protocol side, so the server itself knows
 * none. A test passes one in, takes the port for its routes, and can afterwards look at everything
 * the client sent.
 */
#pragma once
// What the Qt tests share: a mail server that lives in the test's own Qt loop (so it answers
// only while that loop runs), the thread's CPU time, and a main that prepares the environment.

#include <sys/resource.h>

#include <cstdlib>

#include <chrono>
#include <functional>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tessaline::testing {

inline std::chrono::microseconds ThreadCpu() {
    // RUSAGE_THREAD counts the calling thread alone, so both readings of a difference must come
    // from the thread being measured.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Answers each line after `delay`; an empty greeting keeps it silent.
class QtLoopServer : public QObject {
public:
    using Answer = std::function<QByteArray(const QByteArray& line, bool& close)>;

    QtLoopServer(QByteArray greeting, Answer answer, std::chrono::milliseconds delay = {})
        : greeting_(std::move(greeting)), answer_(std::move(answer)), delay_(delay) {
        // Without a port argument the system picks a free one, which Port() reports from here on.
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            client_ = server_.nextPendingConnection();
            if (!greeting_.isEmpty()) Later(greeting_, false);
            QObject::connect(client_, &QTcpSocket::readyRead, this, [this] { Read(); });
        });
    }

    std::uint16_t Port() const { return server_.serverPort(); }
    const QByteArray& Received() const { return received_; }

private:
    void Read() {
        const QByteArray bytes = client_->readAll();
        pending_ += bytes;
        received_ += bytes;
        // A read may end inside a line or hold several: "STAT\r\nQU" answers STAT and keeps "QU"
        // in pending_ until its CR LF arrives.
        for (qsizetype end = pending_.indexOf("\r\n"); end >= 0; end = pending_.indexOf("\r\n")) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 2);
            bool close = false;
            const QByteArray reply = answer_(line, close);
            Later(reply, close);
        }
    }

    void Later(QByteArray reply, bool close) {
        // With this as the context object, a reply still waiting is dropped when the server is
        // destroyed.
        QTimer::singleShot(delay_, this, [this, reply, close] {
            if (!client_) return;
            if (!reply.isEmpty()) client_->write(reply);
            if (close) client_->disconnectFromHost();
        });
    }

    QTcpServer server_;
    QTcpSocket* client_ = nullptr;
    QByteArray greeting_;
    Answer answer_;
    std::chrono::milliseconds delay_;
    QByteArray pending_;
    QByteArray received_;
};

inline QtLoopServer::Answer SmtpAnswers() {
    return [inData = false](const QByteArray& line, bool& close) mutable -> QByteArray {
        if (inData) {
            // Body lines get an empty reply, which Later() does not write; the lone dot ends the
            // body and earns the single 250.
            inData = line != ".";
            return inData ? QByteArray() : QByteArray("250 taken\r\n");
        }
        if (line.startsWith("DATA")) {
            inData = true;
            return "354 go on\r\n";
        }
        close = line.startsWith("QUIT");
        return close ? "221 bye\r\n" : "250 ok\r\n";
    };
}

inline QtLoopServer::Answer Pop3Answers() {
    return [](const QByteArray& line, bool& close) -> QByteArray {
        if (line.startsWith("STAT")) return "+OK 1 60\r\n";
        // The space after 1 keeps "TOP 10 500" from matching.
        if (line.startsWith("TOP 1 ")) return "+OK\r\nSubject: Slowly\r\n\r\nbody\r\n.\r\n";
        close = line.startsWith("QUIT");
        return "+OK\r\n";
    };
}

// Before the QApplication: Qt wants a private runtime folder, and the offscreen platform needs no
// display.
inline void PrepareQtTestEnvironment() {
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/tessaline-qt-runtime-XXXXXX";
        if (mkdtemp(pattern)) qputenv("XDG_RUNTIME_DIR", pattern);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

}  // namespace tessaline::testing
