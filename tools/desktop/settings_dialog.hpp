#pragma once
// The settings of one account in the desktop program: per protocol the server, how the
// connection is protected, the port, and what each protocol has of its own (the SMTP user name,
// authentication without TLS, the internet message with the sender's name; POP3 pipelining,
// whole messages or their first lines); what becomes of the mail on the server, how often to look
// for new mail, plain text by a marked choice; for both, the authorities' certificates and
// whether they are checked.

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

#include <tessaline/options.hpp>

#include "account.hpp"
#include "sign_in.hpp"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace tessaline::desktop {

// What the desktop starts with: whole messages, an internet message, BDAT where the server
// offers it. The control's own defaults keep its old wire behaviour for hosts that want it.
tessaline::Options DesktopDefaults();

// What the account does with its mail beside the control's options.
struct MailChoices {
    bool deleteOnServer = false;
    std::optional<int> leaveDays;
    int checkEveryMinutes = 10;
    bool allowPlainText = false;
};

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

    // The account's choices for its mail, shown and as chosen.
    void SetMailChoices(const MailChoices& choices);
    MailChoices ChosenMailChoices() const;

    // The OAuth 2.0 sign-in settings to show, and where the address to sign in comes from.
    void SetOAuth(const OAuthSettings& settings, std::function<QString()> address);
    OAuthSettings ChosenOAuth() const;

    void accept() override;
    // Closing the dialog calls off a sign-in under way: it keeps nothing.
    void done(int result) override;

private:
    QGroupBox* SmtpGroup();
    QGroupBox* OAuthGroup();
    void SignIn();
    void CancelSignIn();
    void SignInEnded(SignInEnd end, const QString& message);
    QGroupBox* Pop3Group();
    QGroupBox* MailGroup();
    QGroupBox* NetworkGroup();
    QGroupBox* CertificateGroup();
    void ChooseCaFile();
    void ShowCurrent();

    tessaline::Options current_;
    Acceptor acceptor_;
    QLineEdit* smtpServer_;
    QComboBox* smtpSecurity_;
    QSpinBox* smtpPort_;
    QLineEdit* smtpUser_;
    QCheckBox* authWithoutTls_;
    QCheckBox* internetMessage_;
    QLineEdit* fromName_;
    QLineEdit* pop3Server_;
    QComboBox* pop3Security_;
    QSpinBox* pop3Port_;
    QComboBox* pipelining_;
    QCheckBox* topOnly_;
    QLineEdit* proxy_;
    QCheckBox* happyEyeballs_;
    QLineEdit* heloName_;
    QCheckBox* internationalAddresses_;
    QComboBox* deliveryReports_;
    QComboBox* serverMail_;
    QSpinBox* leaveDays_;
    QSpinBox* checkEvery_;
    QCheckBox* allowPlainText_;
    QLineEdit* caFile_;
    QCheckBox* skipVerification_;
    QCheckBox* useOAuth_;
    QLineEdit* issuer_;
    QLineEdit* clientId_;
    QLineEdit* scope_;
    QPushButton* signIn_;
    QPushButton* cancelSignIn_;
    QLabel* signInResult_;
    std::function<QString()> address_;
    QLabel* refusal_;
    // The sign-in under way, if any; destroyed with the dialog, which cancels and joins it.
    std::unique_ptr<SignInRun> signInRun_;
};

}  // namespace tessaline::desktop
