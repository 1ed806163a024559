#pragma once
// The connection settings of the desktop host: per protocol how the connection is protected,
// the port, and what each protocol has of its own (the SMTP user name, authentication without
// TLS, POP3 pipelining); for both, the authorities' certificates and whether they are checked.
// Each group is a form, so that further rows (the server names, say) fit in where they belong.

#include <QDialog>

#include <functional>

#include <tessaline/options.hpp>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace tessaline::desktop {

class SettingsDialog final : public QDialog {
    Q_OBJECT

public:
    // Shows what `current` holds; everything else in it (routes, time-outs) passes through.
    explicit SettingsDialog(const tessaline::Options& current, QWidget* parent = nullptr);

    // `current` with the choices the dialog shows.
    tessaline::Options Chosen() const;

    // Asked on OK with Chosen(): an empty answer closes the dialog, a message keeps it open and
    // shows why. Without one, OK simply closes it.
    using Acceptor = std::function<QString(const tessaline::Options&)>;
    void SetAcceptor(Acceptor acceptor) { acceptor_ = std::move(acceptor); }

    void accept() override;

private:
    QGroupBox* SmtpGroup();
    QGroupBox* Pop3Group();
    QGroupBox* CertificateGroup();
    void ChooseCaFile();
    void ShowCurrent();

    tessaline::Options current_;
    Acceptor acceptor_;
    QComboBox* smtpSecurity_;
    QSpinBox* smtpPort_;
    QLineEdit* smtpUser_;
    QCheckBox* authWithoutTls_;
    QComboBox* pop3Security_;
    QSpinBox* pop3Port_;
    QComboBox* pipelining_;
    QLineEdit* caFile_;
    QCheckBox* skipVerification_;
    QLabel* refusal_;
};

}  // namespace tessaline::desktop
