#pragma once
// Setting up a mail account: the user's name, address and password (or an OAuth 2.0 sign-in);
// Continue looks the provider's servers up (on a thread of its own, bounded, and called off with
// Cancel) and shows what it found and where, for the user to change; Save checks both servers
// first and keeps nothing that did not answer. Shown at the first run and by "Add account…".
//
// Secure by default: each protocol gets TLS from the first byte where the provider offers it,
// else STARTTLS. A plain-text connection to a server off this machine is refused unless the
// user ticks the marked choice that allows it; a server that a DNS service record names outside
// the address's domain is used only once the user has confirmed it.

#include <QDialog>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tessaline/discovery.hpp>
#include <tessaline/qorvane.hpp>

#include "account.hpp"
#include "sign_in.hpp"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSocketNotifier;
class QSpinBox;
class QToolButton;
class QTreeWidget;

namespace tessaline::desktop {

// What a provider known without asking the network gives a sign-in: its name, OAuth 2.0 issuer
// and mail scope (empty issuer: none), and how it takes a log-in, in words for the user (empty:
// with the account's password, as any server).
struct ProviderSignIn {
    QString name;
    QString issuer;
    QString scope;
    QString advice;
};

// A connection check under way; destroying it calls it off at once.
class ServerCheckRun {
public:
    virtual ~ServerCheckRun() = default;
};

class AccountSetupDialog final : public QDialog {
    Q_OBJECT

public:
    // Looks an address's servers up within the time given; may throw (an address without a
    // domain). Runs on a thread of its own, never the window's.
    using DiscoverFunction =
        std::function<tessaline::Discovery(const std::string& address, std::chrono::milliseconds timeout)>;
    // Checks both servers of `options` for `address`, logging in with `password` (or the token
    // `options.oauth2Token` gives), and calls `done` on the window's thread once both have
    // ended, unless the run was destroyed first.
    using ServerCheck = std::function<std::unique_ptr<ServerCheckRun>(
        const tessaline::Options& options, const std::string& address, const std::string& password,
        std::function<void(const tessaline::CheckOutcome&)> done)>;
    using ProviderLookup = std::function<std::optional<ProviderSignIn>(const QString& address)>;

    explicit AccountSetupDialog(QWidget* parent = nullptr);
    ~AccountSetupDialog() override;

    // The account as set up, once the dialog was accepted: a new id, the servers checked.
    Account Result() const { return result_; }
    // The password typed; std::nullopt for an account that signs in with OAuth 2.0.
    std::optional<QString> Password() const;

    // Fills the name and address in (the command line's --address, say); the user may change them.
    void Prefill(const QString& name, const QString& address);

    // The tests' way in, and the main window's where it knows better.
    void SetDiscover(DiscoverFunction discover) { discover_ = std::move(discover); }
    void SetServerCheck(ServerCheck check) { check_ = std::move(check); }
    void SetProviderLookup(ProviderLookup lookup) { providers_ = std::move(lookup); }
    // How long discovery may take before the dialog gives up on it (10 s unless told).
    void SetDiscoveryTimeout(std::chrono::milliseconds timeout) { discoveryTimeout_ = timeout; }
    // The authorities the autoconfig server's certificate and the OAuth 2.0 issuer's are checked
    // against, and the mail servers'; empty: the system's.
    void SetCaFile(const QString& caFile);

    // The real ones: tessaline::Discover, and the control's CheckServers.
    static DiscoverFunction SystemDiscover(const std::string& caFile);
    static ServerCheck ControlCheck();
    // The provider table's sign-in for the address, where it knows the provider.
    static std::optional<ProviderSignIn> KnownProvider(const QString& address);

    void accept() override;
    void done(int result) override;

private:
    struct DiscoveryRun;

    QWidget* IdentityPage();
    QGroupBox* ServersGroup();
    QGroupBox* OAuthGroup();
    void Continue();
    void CancelDiscovery();
    void StopWatchingDiscovery();
    void DiscoveryEnded();
    void ShowDiscovery(const tessaline::Discovery& found);
    void ShowServer(const tessaline::DiscoveredServer& server, QLineEdit* host, QSpinBox* port, QComboBox* security,
                    QLabel* source, QLineEdit* user);
    void ShowOutsideDomain(const tessaline::Discovery& found);
    void UpdatePlainTextState();
    Account Chosen() const;
    QString Refusal(const Account& account) const;
    void StartCheck();
    void CheckEnded(const tessaline::CheckOutcome& outcome);
    // What went wrong (or, not as an error, what is under way), the details below the expander.
    void ShowProblem(const QString& summary, const QString& details, bool error = true);
    void SignIn();
    void SignInEnded(SignInEnd end, const QString& message);
    void SetBusy(bool busy);

    DiscoverFunction discover_;
    ServerCheck check_;
    ProviderLookup providers_;
    std::chrono::milliseconds discoveryTimeout_{10000};
    QString caFile_;

    QLineEdit* name_;
    QLineEdit* address_;
    QLineEdit* password_;
    QCheckBox* useOAuth_;
    QPushButton* continue_;
    QPushButton* cancelLookup_;
    QLabel* lookupStatus_;
    QLabel* providerNote_;  // how the provider the table knows takes a log-in

    QGroupBox* servers_;
    QLineEdit* smtpServer_;
    QSpinBox* smtpPort_;
    QComboBox* smtpSecurity_;
    QLabel* smtpSource_;
    QLineEdit* smtpUser_;
    QLineEdit* pop3Server_;
    QSpinBox* pop3Port_;
    QComboBox* pop3Security_;
    QLabel* pop3Source_;
    QLineEdit* pop3User_;
    QTreeWidget* tried_;
    QCheckBox* confirmOutside_;
    QLabel* outsideNote_;
    QCheckBox* allowPlainText_;

    QGroupBox* oauth_;
    QLineEdit* issuer_;
    QLineEdit* clientId_;
    QLineEdit* scope_;
    QPushButton* signIn_;
    QLabel* signInResult_;
    bool signedIn_ = false;

    QLabel* problem_;
    bool refusalShown_ = false;  // problem_ shows why the choices are refused
    QToolButton* showDetails_;
    QPlainTextEdit* details_;
    QPushButton* save_;

    // The hosts outside the domain that the user is asked about.
    QStringList outsideHosts_;
    std::shared_ptr<DiscoveryRun> discovery_;
    QSocketNotifier* discoveryDone_ = nullptr;
    std::unique_ptr<ServerCheckRun> checkRun_;
    bool checking_ = false;  // a check (or the token it waits for) is under way
    std::unique_ptr<SignInRun> signInRun_;
    std::unique_ptr<DesktopTokens> tokens_;
    Account result_;
};

}  // namespace tessaline::desktop
