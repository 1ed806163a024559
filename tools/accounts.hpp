#pragma once
// The command-line host's accounts: a TOML file of one table per account, whose values fill in
// what the command line of send, get and oauth2 leaves out, and the `account` command that adds,
// lists and checks them. The file, $XDG_CONFIG_HOME/tessaline/accounts.toml (else
// ~/.config/tessaline/accounts.toml):
//
//   [accounts.work]
//   address = "alice@example.com"
//   default = true
//   smtp-server = "smtp.example.com"
//   smtp-port = 587
//   smtp-security = "starttls"
//   password-command = ["pass", "show", "mail/work"]
//
// Every key is checked: a key this program does not know is an error that names it and its line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tessaline::accounts {

// A file that cannot be used as it stands, an account not found, a password command that failed:
// the message says which and why, never a secret.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Account {
    std::string name;        // the table's name, for --account
    std::string address;     // the mail address (--from, --address)
    std::string fromName;    // shown with the address in From (--from-name)
    bool isDefault = false;  // the account used where nothing picks one
    // Each protocol's server as HOST or HOST:PORT (for --smtp-server and --pop3-server), its
    // security ("tls", "starttls", "none"; empty: not said), user name and log-in method.
    std::string smtpServer, smtpSecurity, smtpUser, smtpLogin;
    std::string pop3Server, pop3Security, pop3User, pop3Login;
    std::vector<std::string> passwordCommand;  // run without a shell; its first line is the password
    std::optional<std::string> password;       // only in a file no one else can read
    std::string issuer, clientId, clientSecret;  // OAuth 2.0
    std::string caFile;
    std::string maildir, mbox, mda;  // where get keeps the mail (at most one)
    std::optional<int> keepDays;
    bool deletes = false;
    int line = 0;  // where the account's table starts in the file
};

struct AccountsFile {
    std::filesystem::path path;
    std::vector<Account> accounts;
};

// " (did you mean X?)" for the known word nearest to a mistyped one, or "" where none is near:
// the command line's own helper, so that keys and options are guessed alike.
using Nearest = std::function<std::string(const std::string& typed, const std::vector<std::string>& known)>;

// $XDG_CONFIG_HOME/tessaline/accounts.toml, else ~/.config/tessaline/accounts.toml; empty where
// neither is known.
std::filesystem::path AccountsFilePath();

// The file's accounts; nothing where there is no file. A Failure for a file that is no TOML, holds
// an unknown key or a value of the wrong kind, names one account twice or none as its address,
// has more than one default, or holds a password while others may read it.
std::optional<AccountsFile> LoadAccounts(const std::filesystem::path& path, const Nearest& nearest);

// The words of a command line of send, get or oauth2 with the account's values added where the
// command line gives no option of its own for them; --account NAME taken out. The account: the
// one --account names, else the one whose address is that of --from or --address, else the
// default one; none where there is no file or no account fits (the words are then as given).
class ExpandedArguments {
public:
    ExpandedArguments() = default;
    // argv() points into the words: a move takes them along and points anew.
    ExpandedArguments(ExpandedArguments&& other) { Set(std::move(other.words_)); }
    ExpandedArguments& operator=(ExpandedArguments&& other) {
        Set(std::move(other.words_));
        return *this;
    }
    ExpandedArguments(const ExpandedArguments&) = delete;
    ExpandedArguments& operator=(const ExpandedArguments&) = delete;
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char** argv() { return pointers_.data(); }
    void Set(std::vector<std::string> words);

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};
ExpandedArguments WithAccount(const std::string& command, int argc, char** argv, const Nearest& nearest);

// The password of the account WithAccount chose, where it gives one (its password key, else its
// password command, run within `bound`); nothing otherwise.
std::optional<std::string> AccountPassword(std::chrono::seconds bound);

// Runs `command` (argv[0] looked up in PATH, no shell) and returns the first line it prints. One
// that cannot run, exits other than with 0, prints nothing or has not ended within `bound`
// (ended then, with all it started) is a Failure that says so.
std::string PasswordFromCommand(const std::vector<std::string>& command, std::chrono::seconds bound);

// What the `account` command needs of the command line's parser and of the CLI.
struct CommandLine {
    std::function<bool(const std::string&)> has;
    std::function<std::string(const std::string&)> value;
    std::function<std::vector<std::string>(const std::string&)> all;  // every value of a repeated option
    std::function<std::string(const std::string& who)> password;  // as send and get ask for it
    std::function<int(const std::error_code&)> status;            // the exit status for a failure
    std::chrono::seconds timeout{};                                // --timeout, else zero
    Nearest nearest;
};

// The options of `account add` (with a value, and flags) and of `account check`.
extern const std::vector<std::string> kAddOptions;
extern const std::vector<std::string> kAddFlags;
extern const std::vector<std::string> kCheckOptions;
extern const std::string kAccountHelp;

// account add ADDRESS | list | check NAME; `operand` the word after the action.
int AccountCommand(const std::string& action, const std::string& operand, const CommandLine& line);

// tessaline account ACTION [OPERAND] [options]: the command line read with the CLI's parser
// (tools/cli/arguments.hpp) into a CommandLine for the call above.
int AccountCommand(int argc, char** argv);

}  // namespace tessaline::accounts
