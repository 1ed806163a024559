/*
 * Edits one account's settings through a form built on a private copy of the options. The
 * constructor creates the widgets, the group functions lay them out, and ShowCurrent fills them
 * from current_; Chosen goes the other way, starting from current_ and overwriting the fields that
 * have a widget. Mail choices and OAuth settings travel beside the options through setter and
 * getter pairs of their own, which the owner calls after construction. OK passes Chosen() to the
 * acceptor, whose message keeps the dialog open. The browser sign-in runs apart from this in
 * signInRun_ and reports back through callbacks on the dialog.
 */
#include "settings_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

#include "look.hpp"

namespace tessaline::desktop {
namespace {

using tessaline::Pipelining;
using tessaline::Security;

// Gives back the same pointer in its own type, so a widget can be created and named within one
// member initializer. The object name is what findChild looks a widget up by.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Each entry carries its Security value as an int, and SecurityOf and ShowSecurity go by that data
// rather than by position. Entries can therefore be reordered freely, but one added without data
// would read back as 0.
QComboBox* SecurityChoice(const char* name) {
    auto* choice = Named(new QComboBox, name);
    choice->addItem(SettingsDialog::tr("None (plain text)"), QVariant::fromValue(static_cast<int>(Security::none)));
    choice->addItem(SettingsDialog::tr("STARTTLS"), QVariant::fromValue(static_cast<int>(Security::starttls)));
    choice->addItem(SettingsDialog::tr("TLS from the first byte"),
                    QVariant::fromValue(static_cast<int>(Security::implicit_tls)));
    return choice;
}

Security SecurityOf(const QComboBox* choice) { return static_cast<Security>(choice->currentData().toInt()); }

// Selects by data, so a value with no entry gives -1 and leaves the box without a selection. The
// index signal fires only when the index really changes, which is why ShowCurrent does not rely on
// it to name the ports.
void ShowSecurity(QComboBox* choice, Security security) {
    choice->setCurrentIndex(choice->findData(static_cast<int>(security)));
}

// 0 stands for the protocol's own port, which the security mode picks: the spin box names it.
QSpinBox* PortChoice(const char* name) {
    auto* port = Named(new QSpinBox, name);
    // The range is exactly that of an unsigned 16-bit number, so the narrowing casts in Chosen
    // lose nothing.
    port->setRange(0, 65535);
    return port;
}

// A spin box shows its special text in place of its minimum, here 0. With 25 and 465, implicit TLS
// reads "Default (465)", while plain text and STARTTLS both read "Default (25)", since STARTTLS
// begins on the plain port. Only the label changes: a port typed by the user stays as it is.
void NameDefaultPort(QSpinBox* port, Security security, int plain, int tls) {
    port->setSpecialValueText(SettingsDialog::tr("Default (%1)").arg(security == Security::implicit_tls ? tls : plain));
}

// An insecure choice carries the warning icon and says so in its text.
QCheckBox* InsecureChoice(const QString& text, const QString& risk, const char* name) {
    auto* choice = Named(new QCheckBox(text + SettingsDialog::tr(" (insecure)")), name);
    choice->setIcon(WarningIcon(*choice->style()));
    choice->setToolTip(risk);
    return choice;
}

}  // namespace

// Changes three fields of a default-constructed Options; the others keep the library's values.
tessaline::Options DesktopDefaults() {
    tessaline::Options options;
    options.retrieval = tessaline::MessageRetrieval::retr;
    options.internetMessage = true;
    options.chunking = tessaline::Chunking::automatic;
    return options;
}

// The widgets are created without a parent and get one when the group functions put them into a
// layout. A widget added here but left out of every layout would have no owner to delete it. The
// initializers follow the order of the members in the class, which is the order they run in.
// signInRun_ is declared last and so is destroyed first, while the other members still exist.
SettingsDialog::SettingsDialog(const tessaline::Options& current, QWidget* parent)
    : QDialog(parent),
      current_(current),
      smtpServer_(Named(new QLineEdit, "smtpServer")),
      smtpSecurity_(SecurityChoice("smtpSecurity")),
      smtpPort_(PortChoice("smtpPort")),
      smtpUser_(Named(new QLineEdit, "smtpUser")),
      authWithoutTls_(InsecureChoice(tr("Allow authentication without TLS"),
                                     tr("The password crosses the network readable by anyone on the way."),
                                     "authWithoutTls")),
      internetMessage_(Named(new QCheckBox(tr("Send an internet message (date, your name, MIME)")), "internetMessage")),
      fromName_(Named(new QLineEdit, "fromName")),
      pop3Server_(Named(new QLineEdit, "pop3Server")),
      pop3Security_(SecurityChoice("pop3Security")),
      pop3Port_(PortChoice("pop3Port")),
      pipelining_(Named(new QComboBox, "pipelining")),
      topOnly_(Named(new QCheckBox(tr("Fetch only the first 500 lines (TOP)")), "topOnly")),
      proxy_(Named(new QLineEdit, "proxy")),
      happyEyeballs_(Named(new QCheckBox(tr("Try every address of a server at once, IPv6 first (Happy Eyeballs)")),
                           "happyEyeballs")),
      heloName_(Named(new QLineEdit, "heloName")),
      internationalAddresses_(Named(new QCheckBox(tr("Addresses in Unicode (SMTPUTF8 where the server offers it)")),
                                    "internationalAddresses")),
      deliveryReports_(Named(new QComboBox, "deliveryReports")),
      serverMail_(Named(new QComboBox, "serverMail")),
      leaveDays_(Named(new QSpinBox, "leaveDays")),
      checkEvery_(Named(new QSpinBox, "checkEvery")),
      allowPlainText_(InsecureChoice(tr("Allow a log-in in plain text to servers off this machine"),
                                     tr("The password or token crosses the network readable by anyone on the way."),
                                     "allowPlainText")),
      caFile_(Named(new QLineEdit, "caFile")),
      skipVerification_(InsecureChoice(tr("Skip certificate verification"),
                                       tr("Any server can pose as yours and read the conversation, the password "
                                          "included."),
                                       "skipVerification")),
      useOAuth_(Named(new QCheckBox(tr("Log in with OAuth 2.0 (both protocols, instead of the password)")), "useOAuth")),
      issuer_(Named(new QLineEdit, "issuer")),
      clientId_(Named(new QLineEdit, "clientId")),
      scope_(Named(new QLineEdit, "scope")),
      signIn_(Named(new QPushButton(tr("Sign in")), "signIn")),
      cancelSignIn_(Named(new QPushButton(tr("Cancel sign-in")), "cancelSignIn")),
      signInResult_(Named(new QLabel, "signInResult")),
      refusal_(Named(new QLabel, "refusal")) {
    setWindowTitle(tr("Tessaline settings"));
    setMinimumWidth(480);
    smtpUser_->setPlaceholderText(tr("Your address"));
    for (QLineEdit* server : {smtpServer_, pop3Server_}) server->setPlaceholderText(tr("mail. and your domain"));
    fromName_->setPlaceholderText(tr("None: the address alone"));
    topOnly_->setToolTip(tr("A message cut short this way is never deleted on the server."));
    proxy_->setPlaceholderText(tr("None: socks5h://host:port or http://host:port"));
    proxy_->setToolTip(tr("Every connection goes through this proxy; the mail server's certificate is still "
                          "checked for its own name."));
    heloName_->setPlaceholderText(tr("The server's name, as always"));
    heloName_->setToolTip(tr("The name this computer greets the SMTP server with, for servers that want a fully "
                             "qualified one."));
    // These positions are a contract with DeliveryReportsIndex and DsnOf, which translate between
    // them and the dsn option. Unlike the security entries they carry no data, so a new order here
    // has to be matched there.
    deliveryReports_->addItem(tr("The server's default"));
    deliveryReports_->addItem(tr("When it fails or is delayed"));
    deliveryReports_->addItem(tr("Always (also when delivered)"));
    deliveryReports_->addItem(tr("Never"));
    // SetMailChoices, ChosenMailChoices and the connection below use these positions as plain
    // numbers: 0 leaves the mail, 1 deletes it, 2 deletes it after some days. Changing the order
    // means changing all three.
    serverMail_->addItem(tr("Leave it there"));
    serverMail_->addItem(tr("Delete it once it is kept here"));
    serverMail_->addItem(tr("Delete it some days after it is kept here"));
    leaveDays_->setRange(0, 3650);
    leaveDays_->setSuffix(tr(" days"));
    // The number of days matters for the third entry alone. This connection follows later changes
    // by the user; SetMailChoices sets the starting state itself.
    connect(serverMail_, &QComboBox::currentIndexChanged, this, [this](int index) { leaveDays_->setEnabled(index == 2); });
    // The upper end is one day in minutes. At 0 the special text below replaces both the number
    // and its suffix.
    checkEvery_->setRange(0, 1440);
    checkEvery_->setSuffix(tr(" minutes"));
    checkEvery_->setSpecialValueText(tr("Only when asked"));
    // The name goes in the From of an internet message only; the bare message has no From.
    connect(internetMessage_, &QCheckBox::toggled, fromName_, &QLineEdit::setEnabled);
    caFile_->setPlaceholderText(tr("The system's trusted authorities"));
    // The entries carry the enum value as data, like those of SecurityChoice; ShowCurrent finds
    // the entry by it and Chosen casts it back.
    pipelining_->addItem(tr("Off"), QVariant::fromValue(static_cast<int>(Pipelining::off)));
    pipelining_->addItem(tr("Auto (when the server offers it)"), QVariant::fromValue(static_cast<int>(Pipelining::automatic)));
    pipelining_->addItem(tr("On"), QVariant::fromValue(static_cast<int>(Pipelining::on)));
    refusal_->setWordWrap(true);
    // Stays out of sight, and takes no room in the layout, until accept has a refusal to show.
    refusal_->hide();

    // Keeps the port's label in step with the security mode: going from STARTTLS to TLS from the
    // first byte turns "Default (25)" into "Default (465)". The value stays 0 in both cases, so
    // the choice of port is still left to the protocol.
    connect(smtpSecurity_, &QComboBox::currentIndexChanged, this,
            [this] { NameDefaultPort(smtpPort_, SecurityOf(smtpSecurity_), 25, 465); });
    connect(pop3Security_, &QComboBox::currentIndexChanged, this,
            [this] { NameDefaultPort(pop3Port_, SecurityOf(pop3Security_), 110, 995); });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // The signal reaches the overriding accept below, so OK asks the acceptor first. Cancel goes
    // through reject, which ends in done and so also calls off a sign-in.
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(SmtpGroup());
    layout->addWidget(Pop3Group());
    layout->addWidget(MailGroup());
    layout->addWidget(NetworkGroup());
    layout->addWidget(CertificateGroup());
    layout->addWidget(OAuthGroup());
    layout->addWidget(refusal_);
    layout->addStretch();
    layout->addWidget(buttons);
    // Comes last because it needs the entries added above, such as those findData searches for the
    // pipelining mode, and because the signals it sets off should find their connections made. It
    // covers the options only: mail choices and OAuth settings wait for their own setters.
    ShowCurrent();
}

// The form layout makes the group the parent of these widgets. The group itself has no parent
// until the constructor adds it to the dialog's layout; the other group functions work the same
// way.
QGroupBox* SettingsDialog::SmtpGroup() {
    auto* group = new QGroupBox(tr("Sending (SMTP)"));
    auto* form = new QFormLayout(group);
    form->addRow(tr("Server:"), smtpServer_);
    form->addRow(tr("Security:"), smtpSecurity_);
    form->addRow(tr("Port:"), smtpPort_);
    form->addRow(tr("User name:"), smtpUser_);
    form->addRow(authWithoutTls_);
    form->addRow(internetMessage_);
    form->addRow(tr("Your name:"), fromName_);
    return group;
}

QGroupBox* SettingsDialog::Pop3Group() {
    auto* group = new QGroupBox(tr("Receiving (POP3)"));
    auto* form = new QFormLayout(group);
    form->addRow(tr("Server:"), pop3Server_);
    form->addRow(tr("Security:"), pop3Security_);
    form->addRow(tr("Port:"), pop3Port_);
    form->addRow(tr("Pipelining:"), pipelining_);
    form->addRow(topOnly_);
    return group;
}

// What becomes of the mail on the server once it is kept here, how often to look for new mail,
// and the plain-text choice: the account's, not the control's.
QGroupBox* SettingsDialog::MailGroup() {
    auto* group = new QGroupBox(tr("Your mail"));
    auto* form = new QFormLayout(group);
    // Created without a parent: the form adopts the row in addRow, and the group then becomes the
    // parent of both widgets. The stretch of 1 gives spare width to the list, not to the days.
    auto* serverRow = new QHBoxLayout;
    serverRow->addWidget(serverMail_, 1);
    serverRow->addWidget(leaveDays_);
    form->addRow(tr("Mail on the server:"), serverRow);
    form->addRow(tr("Look for new mail every:"), checkEvery_);
    form->addRow(allowPlainText_);
    return group;
}

// How the connections are made, and what the SMTP server is asked for beside the message.
QGroupBox* SettingsDialog::NetworkGroup() {
    auto* group = new QGroupBox(tr("Network"));
    auto* form = new QFormLayout(group);
    form->addRow(tr("Proxy:"), proxy_);
    form->addRow(happyEyeballs_);
    form->addRow(tr("Greet SMTP as:"), heloName_);
    form->addRow(internationalAddresses_);
    form->addRow(tr("Delivery reports:"), deliveryReports_);
    return group;
}

// Deleting at once wins over a number of days when both are set: with deleteOnServer true and
// leaveDays 7 the second entry is selected, the 7 shows greyed out, and ChosenMailChoices returns
// no leaveDays. The optional is tested for presence, not for its value, so 0 days still selects
// the third entry.
void SettingsDialog::SetMailChoices(const MailChoices& choices) {
    serverMail_->setCurrentIndex(choices.deleteOnServer ? 1 : choices.leaveDays ? 2 : 0);
    // Without a stored number the box starts at 14, ready for a user who picks the third entry
    // later. The 14 is not reported unless that entry is chosen.
    leaveDays_->setValue(choices.leaveDays.value_or(14));
    // Set by hand because the index may already be the right one: the list starts at 0, so
    // choosing 0 again sends no signal and the days would stay editable.
    leaveDays_->setEnabled(serverMail_->currentIndex() == 2);
    // The spin box clamps to its range, so a stored 2000 would show, and be returned, as 1440.
    checkEvery_->setValue(choices.checkEveryMinutes);
    allowPlainText_->setChecked(choices.allowPlainText);
}

// The reverse of SetMailChoices. The list has one selection, so deleteOnServer and leaveDays are
// never both set in the result.
MailChoices SettingsDialog::ChosenMailChoices() const {
    MailChoices chosen;
    chosen.deleteOnServer = serverMail_->currentIndex() == 1;
    if (serverMail_->currentIndex() == 2) chosen.leaveDays = leaveDays_->value();
    chosen.checkEveryMinutes = checkEvery_->value();
    chosen.allowPlainText = allowPlainText_->isChecked();
    return chosen;
}

QGroupBox* SettingsDialog::CertificateGroup() {
    auto* group = new QGroupBox(tr("Certificates (both protocols)"));
    auto* browse = Named(new QPushButton(tr("Browse...")), "browseCaFile");
    connect(browse, &QPushButton::clicked, this, &SettingsDialog::ChooseCaFile);
    auto* caRow = new QHBoxLayout;
    caRow->addWidget(caFile_, 1);
    caRow->addWidget(browse);
    auto* form = new QFormLayout(group);
    form->addRow(tr("CA file:"), caRow);
    form->addRow(skipVerification_);
    return group;
}

// Lays out the sign-in fields and puts the buttons in the label column with the result text beside
// them. Sign in starts a run with whatever the fields hold at that moment, whether or not the
// dialog is later accepted.
QGroupBox* SettingsDialog::OAuthGroup() {
    auto* group = new QGroupBox(tr("OAuth 2.0 sign-in"));
    issuer_->setPlaceholderText(tr("https://your provider's authorization server"));
    clientId_->setPlaceholderText(tr("This app's client id there"));
    scope_->setPlaceholderText(tr("The provider's mail scope (with openid offline_access)"));
    signIn_->setToolTip(tr("Signs in in your browser; the CA file above is trusted for the server too."));
    signInResult_->setWordWrap(true);
    // Lets the user copy the result, such as an error text or a file path.
    signInResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cancelSignIn_->setToolTip(tr("Stops waiting for the browser; nothing is kept."));
    cancelSignIn_->hide();
    connect(signIn_, &QPushButton::clicked, this, &SettingsDialog::SignIn);
    connect(cancelSignIn_, &QPushButton::clicked, this, &SettingsDialog::CancelSignIn);
    // Wraps both buttons in one widget so they can stand as the label of a form row. The stretch
    // keeps them at the top when the result beside them wraps onto several lines.
    auto* signInButtons = new QWidget;
    auto* buttons = new QVBoxLayout(signInButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addWidget(signIn_);
    buttons->addWidget(cancelSignIn_);
    buttons->addStretch();
    auto* form = new QFormLayout(group);
    form->addRow(useOAuth_);
    form->addRow(tr("Issuer:"), issuer_);
    form->addRow(tr("Client id:"), clientId_);
    form->addRow(tr("Mail scope:"), scope_);
    form->addRow(signInButtons, signInResult_);
    return group;
}

// Keeps the function rather than an address, so each press of Sign in asks for the address as it
// is then. An empty function is allowed and counts as a missing address.
void SettingsDialog::SetOAuth(const OAuthSettings& settings, std::function<QString()> address) {
    useOAuth_->setChecked(settings.use);
    issuer_->setText(settings.issuer);
    clientId_->setText(settings.clientId);
    scope_->setText(settings.scope);
    address_ = std::move(address);
}

// The values fill OAuthSettings in the order of its fields: use, issuer, clientId, scope. A change
// of order in the struct has to be followed here, as three of them share a type and would swap
// without an error.
OAuthSettings SettingsDialog::ChosenOAuth() const {
    return {useOAuth_->isChecked(), issuer_->text().trimmed(), clientId_->text().trimmed(), scope_->text().trimmed()};
}

// The sign-in runs on a thread of its own: the dialog and the window answer meanwhile, Cancel
// sign-in calls it off, and the result shows beside the button. It lasts as long as the dialog
// at most.
void SettingsDialog::SignIn() {
    const QString address = address_ ? address_() : QString();
    const OAuthSettings chosen = ChosenOAuth();
    // Names the first thing missing, not all of them: with an address but neither issuer nor
    // client id, the message asks for the issuer. The scope may stay blank.
    QString missing = address.isEmpty() ? tr("your address (in the window)")
                      : chosen.issuer.isEmpty() ? tr("the issuer")
                      : chosen.clientId.isEmpty() ? tr("the client id") : QString();
    if (!missing.isEmpty()) {
        signInResult_->setText(tr("Not signed in: %1 is missing.").arg(missing));
        SetErrorTone(signInResult_, true);
        return;
    }
    SetErrorTone(signInResult_, false);
    signInResult_->setText(tr("Signing in as %1 in your browser...").arg(address));
    // Encodes the path the way the system names files, as Chosen does for the saved option; the
    // run thus uses the CA file now in the field, even before OK.
    const std::string caFile = QFile::encodeName(caFile_->text().trimmed()).toStdString();
    try {
        // Both callbacks capture this. They are posted with the dialog as receiver, so they are
        // dropped if it has gone by the time their turn comes.
        signInRun_ = std::make_unique<SignInRun>(
            SignInFor(chosen, address.toStdString(), caFile), this,
            [this](const QString& text) { signInResult_->setText(text); },
            [this](SignInEnd end, const QString& message) { SignInEnded(end, message); });
    } catch (const std::exception& e) {
        // Starting the thread can throw. The assignment has then not happened and signInRun_ is
        // still empty, so SignInEnded just resets the buttons and shows the error.
        SignInEnded(SignInEnd::failed, tr("Not signed in: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    // Setting the buttons after the start loses no race: the end of the run is queued to the event
    // loop, so SignInEnded cannot run before this function has returned. The disabled button also
    // keeps a second run from replacing the first.
    signIn_->setEnabled(false);
    cancelSignIn_->setEnabled(true);
    cancelSignIn_->show();
}

// The browser's wait ends at once; a request to the server already under way ends first, and
// the state shows as soon as the sign-in has stopped.
void SettingsDialog::CancelSignIn() {
    // Empty once SignInEnded has run, when there is nothing left to cancel.
    if (!signInRun_) return;
    signInRun_->Cancel();
    // One press is enough. SignIn enables the button again for the next run, and SignInEnded hides
    // it.
    cancelSignIn_->setEnabled(false);
    signInResult_->setText(tr("Cancelling the sign-in..."));
}

// Reached from the queued callback at the end of a run, and directly from SignIn when the run
// could not start. The queued call holds its own copy of the callback, so destroying the run in
// the middle of it is possible.
void SettingsDialog::SignInEnded(SignInEnd end, const QString& message) {
    signInRun_.reset();  // the thread has posted its last word: this joins at once
    signIn_->setEnabled(true);
    cancelSignIn_->hide();
    signInResult_->setText(message);
    // Only a failure gets the error tone; a cancelled sign-in is the user's own choice and shows
    // as plain text.
    SetErrorTone(signInResult_, end == SignInEnd::failed);
}

void SettingsDialog::ChooseCaFile() {
    const QString file = QFileDialog::getOpenFileName(this, tr("Certificates of the authorities"), caFile_->text(),
                                                      tr("PEM files (*.pem *.crt);;All files (*)"));
    // The file dialog returns an empty string when it is cancelled, and the path already entered
    // then stays.
    if (!file.isEmpty()) caFile_->setText(file);
}

// Copies current_ into the widgets. An option that gets a widget needs a line both here and in
// Chosen: missing here, the widget's blank state would overwrite the stored value on OK; missing
// there, the user's choice would be lost.
void SettingsDialog::ShowCurrent() {
    proxy_->setText(QString::fromStdString(current_.proxy));
    happyEyeballs_->setChecked(current_.happyEyeballs);
    heloName_->setText(QString::fromStdString(current_.heloName));
    internationalAddresses_->setChecked(current_.internationalAddresses);
    deliveryReports_->setCurrentIndex(DeliveryReportsIndex(current_.dsn));
    smtpServer_->setText(QString::fromStdString(current_.smtpServer));
    pop3Server_->setText(QString::fromStdString(current_.pop3Server));
    internetMessage_->setChecked(current_.internetMessage);
    fromName_->setText(QString::fromStdString(current_.fromName));
    // An unticked box set to false sends no toggled signal, so the name field would stay enabled
    // without this line.
    fromName_->setEnabled(current_.internetMessage);
    topOnly_->setChecked(current_.retrieval == tessaline::MessageRetrieval::top);
    ShowSecurity(smtpSecurity_, current_.smtpSecurity);
    ShowSecurity(pop3Security_, current_.pop3Security);
    // The index may not have changed, and then no signal named the default ports.
    NameDefaultPort(smtpPort_, current_.smtpSecurity, 25, 465);
    NameDefaultPort(pop3Port_, current_.pop3Security, 110, 995);
    smtpPort_->setValue(current_.smtpPort);
    pop3Port_->setValue(current_.pop3Port);
    smtpUser_->setText(QString::fromStdString(current_.smtpUser.value_or(std::string())));
    authWithoutTls_->setChecked(current_.insecureAllowAuthWithoutTls);
    pipelining_->setCurrentIndex(pipelining_->findData(static_cast<int>(current_.pipelining)));
    // Undoes the encodeName in Chosen, so a path with non-ASCII letters comes back as it was
    // typed.
    caFile_->setText(QFile::decodeName(QByteArray::fromStdString(current_.caFile)));
    skipVerification_->setChecked(current_.insecureSkipCertificateVerification);
}

// Starts from the whole of current_, so options without a widget come through untouched. It reads
// the widgets afresh on each call and changes nothing, so it can be called again after a refusal.
tessaline::Options SettingsDialog::Chosen() const {
    tessaline::Options chosen = current_;
    // Blank names keep "mail." and the domain of the address.
    chosen.smtpServer = smtpServer_->text().trimmed().toStdString();
    chosen.pop3Server = pop3Server_->text().trimmed().toStdString();
    chosen.internetMessage = internetMessage_->isChecked();
    chosen.fromName = fromName_->text().trimmed().toStdString();
    chosen.retrieval = topOnly_->isChecked() ? tessaline::MessageRetrieval::top : tessaline::MessageRetrieval::retr;
    chosen.smtpSecurity = SecurityOf(smtpSecurity_);
    chosen.pop3Security = SecurityOf(pop3Security_);
    chosen.smtpPort = static_cast<std::uint16_t>(smtpPort_->value());
    chosen.pop3Port = static_cast<std::uint16_t>(pop3Port_->value());
    // An empty user name means the address, as the control has it when none is given.
    const QString user = smtpUser_->text().trimmed();
    chosen.smtpUser = user.isEmpty() ? std::nullopt : std::optional<std::string>(user.toStdString());
    chosen.insecureAllowAuthWithoutTls = authWithoutTls_->isChecked();
    chosen.pipelining = static_cast<Pipelining>(pipelining_->currentData().toInt());
    chosen.caFile = QFile::encodeName(caFile_->text().trimmed()).toStdString();
    chosen.proxy = proxy_->text().trimmed().toStdString();
    chosen.happyEyeballs = happyEyeballs_->isChecked();
    chosen.heloName = heloName_->text().trimmed().toStdString();
    chosen.internationalAddresses = internationalAddresses_->isChecked();
    chosen.dsn = DsnOf(deliveryReports_->currentIndex(), current_.dsn);
    chosen.insecureSkipCertificateVerification = skipVerification_->isChecked();
    return chosen;
}

// Accepting, rejecting and closing the window all pass through here. It only asks the run to stop
// and does not wait, so the dialog closes at once; the thread is joined in SignInEnded or when
// signInRun_ is destroyed.
void SettingsDialog::done(int result) {
    if (signInRun_) signInRun_->Cancel();
    QDialog::done(result);
}

// Without an acceptor the answer is empty and the dialog closes. A refusal returns before
// QDialog::accept, leaving the fields as they are to be corrected and tried again. The acceptor
// sees the options alone; mail choices and OAuth settings are read through their own getters.
void SettingsDialog::accept() {
    const QString refused = acceptor_ ? acceptor_(Chosen()) : QString();
    if (!refused.isEmpty()) {
        refusal_->setText(tr("Not applied: %1").arg(refused));
        SetErrorTone(refusal_, true);
        refusal_->show();
        return;
    }
    QDialog::accept();
}

}  // namespace tessaline::desktop
