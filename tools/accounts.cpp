// The accounts file of the command-line host (accounts.hpp): read with toml++, checked key by
// key, and turned into the options send, get and oauth2 would have been given.

#include "tools/accounts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include <tessaline/discovery.hpp>
#include <tessaline/qorvane.hpp>

#include "common/child_process.hpp"
#include "common/private_file.hpp"
#include "tools/cli/arguments.hpp"
#include "tools/cli/secrets.hpp"

namespace tessaline::accounts {
namespace {

using namespace std::chrono_literals;

// ---- Reading the file --------------------------------------------------------------------------

std::string Where(const std::filesystem::path& path, const toml::source_region& region) {
    return path.string() + ":" + std::to_string(region.begin.line);
}

// One key of an account's table: how its value is read into the account.
struct Key {
    // The spelling in the file, matched exactly and with case; KeyNames hands the same spellings
    // to the suggestion for a mistyped key.
    const char* name;
    // Checks one value on its own and stores it in the account, or throws Failure beginning with
    // `where`, the path:line of the key. Rules that need two keys at once cannot be tested here,
    // since the other key may not have been read yet; ReadAccount tests them after its loop.
    std::function<void(Account&, const toml::node&, const std::string& where)> read;
};

// value_exact takes a TOML string and converts nothing, so name = 5 is refused rather than read as
// "5". The readers for choices, paths and command words go through here and share that strictness.
std::string Text(const toml::node& node, const std::string& key, const std::string& where) {
    if (const auto text = node.value_exact<std::string>()) return *text;
    throw Failure(where + ": " + key + " wants a string in quotes");
}

// Exact again: toml++'s plain value<bool>() would also take an integer, whereas here delete = 1 is
// an error and delete = true is not.
bool Flag(const toml::node& node, const std::string& key, const std::string& where) {
    if (const auto flag = node.value_exact<bool>()) return *flag;
    throw Failure(where + ": " + key + " wants true or false");
}

// The range includes both ends. With 1 to 65535, 0 and 65536 are refused, and so are 25.0 and
// "25", which are not TOML integers.
std::int64_t Number(const toml::node& node, const std::string& key, const std::string& where, std::int64_t low,
                    std::int64_t high) {
    // Empty when the node is not an integer, so it has to be tested before the comparisons below
    // dereference it.
    const auto number = node.value_exact<std::int64_t>();
    if (!number || *number < low || *number > high)
        throw Failure(where + ": " + key + " wants a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high));
    // Callers may narrow the result when their own `high` fits the smaller type, as keep-days does
    // with its cast to int.
    return *number;
}

// The text must equal one of the choices, case included, so "TLS" is refused where "tls" is
// listed. A value that is not a string already fails in Text, with the message about quotes.
std::string OneOf(const toml::node& node, const std::string& key, const std::string& where,
                  const std::vector<std::string>& choices) {
    const std::string text = Text(node, key, where);
    if (std::find(choices.begin(), choices.end(), text) != choices.end()) return text;
    std::string listed;
    // Gives "tls", "starttls", "none" with the quotes kept; the separator goes before each choice
    // but the first, so nothing has to be trimmed at the end.
    for (const std::string& choice : choices) listed += (listed.empty() ? "" : ", ") + ("\"" + choice + "\"");
    throw Failure(where + ": " + key + " wants one of " + listed + ", not \"" + text + "\"");
}

// "~/" at the start of a path is the home folder, as in a shell.
std::string Path(const toml::node& node, const std::string& key, const std::string& where) {
    // With HOME=/home/ann, "~/Mail" becomes "/home/ann/Mail": substr(1) drops the tilde and keeps
    // the slash. "~bob/Mail" and a lone "~" stay as written, and so does "~/Mail" when HOME is
    // unset or empty.
    std::string path = Text(node, key, where);
    const char* home = std::getenv("HOME");
    if (path.starts_with("~/") && home && *home) path = std::string(home) + path.substr(1);
    return path;
}

// Shared by the file's two security keys and by ChooseServer, so that what account add accepts as
// a security is also what LoadAccounts accepts when it reads the file back.
const std::vector<std::string> kSecurities = {"tls", "starttls", "none"};

// The port goes with the server, as --smtp-server HOST:PORT takes it; an IPv6 address in brackets.
void AddPort(std::string& server, std::int64_t port) {
    // A colon in a name without brackets can only be part of an IPv6 address here, because
    // ReadAccount has already refused a server that carries its own port. "::1" with 25 becomes
    // "[::1]:25", "[::1]" becomes "[::1]:25" too, and "mail.example.com" with 587 becomes
    // "mail.example.com:587".
    if (server.find(':') != std::string::npos && !server.starts_with('[')) server = "[" + server + "]";
    server += ":" + std::to_string(port);
}

const std::vector<Key>& Keys() {
    // Built once and handed out by reference. ReadAccount compares an iterator from one call with
    // end() from another, which is valid only because both calls return the same vector. The two
    // port readers check the range and store nothing, as the port belongs in the server's text and
    // the server may not have been read yet.
    static const std::vector<Key> keys = {
        {"address", [](Account& a, const toml::node& n, const std::string& w) { a.address = Text(n, "address", w); }},
        {"name", [](Account& a, const toml::node& n, const std::string& w) { a.fromName = Text(n, "name", w); }},
        {"default", [](Account& a, const toml::node& n, const std::string& w) { a.isDefault = Flag(n, "default", w); }},
        {"smtp-server", [](Account& a, const toml::node& n, const std::string& w) { a.smtpServer = Text(n, "smtp-server", w); }},
        {"smtp-port", [](Account&, const toml::node& n, const std::string& w) { Number(n, "smtp-port", w, 1, 65535); }},
        {"smtp-security",
         [](Account& a, const toml::node& n, const std::string& w) { a.smtpSecurity = OneOf(n, "smtp-security", w, kSecurities); }},
        {"smtp-user", [](Account& a, const toml::node& n, const std::string& w) { a.smtpUser = Text(n, "smtp-user", w); }},
        {"smtp-login",
         [](Account& a, const toml::node& n, const std::string& w) { a.smtpLogin = OneOf(n, "smtp-login", w, {"password", "scram", "auto", "oauth2"}); }},
        {"pop3-server", [](Account& a, const toml::node& n, const std::string& w) { a.pop3Server = Text(n, "pop3-server", w); }},
        {"pop3-port", [](Account&, const toml::node& n, const std::string& w) { Number(n, "pop3-port", w, 1, 65535); }},
        {"pop3-security",
         [](Account& a, const toml::node& n, const std::string& w) { a.pop3Security = OneOf(n, "pop3-security", w, kSecurities); }},
        {"pop3-user", [](Account& a, const toml::node& n, const std::string& w) { a.pop3User = Text(n, "pop3-user", w); }},
        {"pop3-login",
         [](Account& a, const toml::node& n, const std::string& w) { a.pop3Login = OneOf(n, "pop3-login", w, {"user", "plain", "scram", "auto", "oauth2"}); }},
        {"password-command",
         [](Account& a, const toml::node& n, const std::string& w) {
             // as_array gives null for a value that is no list, so a single quoted string is
             // refused instead of being split. Each entry becomes one argument, blanks included:
             // ["pass", "show", "my mail"] is three words. An empty list is refused because
             // PasswordFromCommand takes the first word without looking.
             const toml::array* words = n.as_array();
             if (!words || words->empty()) throw Failure(w + ": password-command wants a list of words, [\"pass\", \"show\", \"mail\"]");
             for (const toml::node& word : *words) a.passwordCommand.push_back(Text(word, "password-command", w));
         }},
        {"password", [](Account& a, const toml::node& n, const std::string& w) { a.password = Text(n, "password", w); }},
        {"oauth2-issuer", [](Account& a, const toml::node& n, const std::string& w) { a.issuer = Text(n, "oauth2-issuer", w); }},
        {"oauth2-client-id", [](Account& a, const toml::node& n, const std::string& w) { a.clientId = Text(n, "oauth2-client-id", w); }},
        {"oauth2-client-secret",
         [](Account& a, const toml::node& n, const std::string& w) { a.clientSecret = Text(n, "oauth2-client-secret", w); }},
        {"cafile", [](Account& a, const toml::node& n, const std::string& w) { a.caFile = Path(n, "cafile", w); }},
        {"maildir", [](Account& a, const toml::node& n, const std::string& w) { a.maildir = Path(n, "maildir", w); }},
        {"mbox", [](Account& a, const toml::node& n, const std::string& w) { a.mbox = Path(n, "mbox", w); }},
        {"mda", [](Account& a, const toml::node& n, const std::string& w) { a.mda = Text(n, "mda", w); }},
        {"keep-days",
         [](Account& a, const toml::node& n, const std::string& w) { a.keepDays = static_cast<int>(Number(n, "keep-days", w, 1, 36500)); }},
        {"delete", [](Account& a, const toml::node& n, const std::string& w) { a.deletes = Flag(n, "delete", w); }},
    };
    // A new key needs an entry in this table and, if it conflicts with or completes another key, a
    // test after the loop in ReadAccount.
    return keys;
}

std::vector<std::string> KeyNames() {
    // Taken from the table itself, so that a suggestion for a mistyped key names one that
    // ReadAccount would accept.
    std::vector<std::string> names;
    for (const Key& key : Keys()) names.push_back(key.name);
    return names;
}

Account ReadAccount(const std::filesystem::path& path, const std::string& name, const toml::node& node,
                    const Nearest& nearest) {
    // Errors about the account as a whole point at its table; errors about one key point at that
    // key, through `where` in the loop.
    const std::string here = Where(path, node.source());
    const toml::table* table = node.as_table();
    if (!table) throw Failure(here + ": accounts." + name + " wants a table, [accounts." + name + "]");
    Account account;
    account.name = name;
    // Kept for LoadAccounts, which puts the accounts back into the file's order by this number.
    account.line = static_cast<int>(node.source().begin.line);
    // toml++ walks a table in sorted key order, not the file's, so "smtp-port" is read before
    // "smtp-server". That is why the ports, and the keys that exclude one another, wait until the
    // loop is over.
    for (auto&& [key, value] : *table) {
        const std::string where = Where(path, key.source());
        const std::string word(key.str());
        const auto known = std::find_if(Keys().begin(), Keys().end(), [&](const Key& k) { return word == k.name; });
        // An unknown key stops the load instead of being passed over, so that a slip such as
        // "smtp-sever" is reported at its line and not taken for a missing server.
        if (known == Keys().end()) throw Failure(where + ": unknown key " + word + nearest(word, KeyNames()));
        known->read(account, value, where);
    }
    // Tested after the loop, so that the message can name the account and the line of its table
    // whatever order the keys came in. The address also serves to choose an account by --from or
    // --address.
    if (account.address.find('@') == std::string::npos)
        throw Failure(here + ": the account " + name + " wants an address with an \"@\" (address = \"you@example.com\")");
    // The ports join their servers, once both are known.
    for (const auto& [port, server] : {std::pair{"smtp-port", &account.smtpServer}, {"pop3-port", &account.pop3Server}}) {
        // Looked up in the table again because the readers for the port keys kept nothing; an
        // account without the key leaves its server's text as it was.
        const toml::node* number = table->get(port);
        if (!number) continue;
        if (server->empty()) throw Failure(Where(path, number->source()) + ": " + port + " goes with a server");
        // Tells a port from the colons of an IPv6 address. "[::1]" ends with the bracket and has
        // none; "[::1]:25" has one; "mail.example.com:465" has a single colon and so a port;
        // "2001:db8::1" has several and is a bare address.
        const bool hasPort = server->ends_with("]") ? false
                             : server->starts_with("[") || std::count(server->begin(), server->end(), ':') == 1;
        // Two ports would leave it open which one counts, so even two equal ones are refused.
        if (hasPort)
            throw Failure(Where(path, number->source()) + ": " + port + " and a port in the server's name: give one");
        // The dereference relies on the loop above: the key's reader has already thrown for
        // anything but an integer from 1 to 65535.
        AddPort(*server, *number->value_exact<std::int64_t>());
    }
    // Each test gives 0 or 1, so the sum counts the stores named: maildir and mda together give 2
    // and are refused, while none at all is allowed, as for an account that is used just to send.
    const int stores = !account.maildir.empty() + !account.mbox.empty() + !account.mda.empty();
    if (stores > 1) throw Failure(here + ": the account " + name + " names more than one of maildir, mbox and mda");
    // GetOptions relies on this: with both set, it would add --delete and --keep-days to one
    // command line.
    if (account.deletes && account.keepDays)
        throw Failure(here + ": the account " + name + " names both delete (now) and keep-days (later)");
    return account;
}

// Others may read the file: their group or anyone on the machine.
bool OthersMayRead(const std::filesystem::path& path) {
    struct stat status {};
    // A single permission bit for the group or for others is enough, whether it is read, write or
    // execute: mode 0640 leaves 040 after the mask and counts, 0600 leaves 0 and does not.
    return stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// ---- Running the password command --------------------------------------------------------------

std::string CommandEnd(int status) {
    // The value -1 stands for an unknown status and has to be tested first, since the W... macros
    // are meant for a status that a wait really returned.
    if (status == -1) return "ended, but its exit status could not be read";
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        // Shells, and some spawn implementations, use 127 for a program that could not be found,
        // hence the hint; a program may return 127 for reasons of its own, hence the question
        // mark.
        return "exited with status " + std::to_string(code) + (code == 127 ? " (not found?)" : "");
    }
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended in an unknown way";
}

// Started in a process group of its own, so that the bound ends whatever it started too; its
// standard output the pipe, its standard input and error the user's (a prompt for a key's
// passphrase goes there).
pid_t Start(const std::vector<std::string>& command, int output, const std::string& named) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    // Both ends of the pipe are close-on-exec. The copy made by dup2 does not inherit that flag,
    // so the program keeps its standard output and loses the two original descriptors when it
    // starts.
    posix_spawn_file_actions_adddup2(&files, output, STDOUT_FILENO);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Group 0 means a new group numbered as the child itself, which is what lets
    // PasswordFromCommand signal -child.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Blocked and ignored signals outlive an exec. Without the empty mask and the default actions,
    // the program would inherit whatever this process blocks or ignores, and might not stop at an
    // interrupt, for instance.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The attributes set above have no effect unless their flags are named here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // argv wants pointers to writable characters, so it points into a copy. The copy must not
    // change once the pointers are taken, and it lives until posix_spawnp has returned.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    // The name is looked up in PATH unless it contains a slash. The error comes back as the return
    // value and not in errno, so it is this value that goes to strerror.
    const int error = posix_spawnp(&child, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw Failure("the password command " + named + " could not be run: " + std::strerror(error));
    return child;
}

// ---- Choosing the account and adding its options -----------------------------------------------

// The account chosen by the last WithAccount, for AccountPassword.
std::optional<Account> gChosen;

// The option named in the words, alone or as --name=VALUE.
bool Given(const std::vector<std::string>& words, const std::string& option) {
    // The "=" keeps one option from passing for another that begins alike: "--from-name=Ann" is
    // neither "--from" nor does it start with "--from=". In the same way "--oauth2-token-command"
    // does not count as "--oauth2".
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& word) { return word == option || word.starts_with(option + "="); });
}

std::string ValueOf(const std::vector<std::string>& words, const std::string& option) {
    std::string found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == option && i + 1 < words.size()) found = words[i + 1];
        if (words[i].starts_with(option + "=")) found = words[i].substr(option.size() + 1);
    }
    return found;
}

bool SameAddress(const std::string& a, const std::string& b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. The parameters are unsigned char because tolower is undefined for negative values,
    // which a plain char may hold for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

const Account& Choose(const AccountsFile& file, const std::string& named, const std::string& address,
                      const Nearest& nearest, bool& none) {
    // The order is the name, then the address, then the marked default, then a sole account. The
    // reference returned points into `file`, which must outlive it, and file.accounts must not be
    // empty: both callers test that before they call.
    none = false;
    std::vector<std::string> names;
    for (const Account& account : file.accounts) names.push_back(account.name);
    if (!named.empty()) {
        for (const Account& account : file.accounts)
            if (account.name == named) return account;
        // A name that matches nothing is an error and does not fall back on the default: the user
        // asked for one account, and mail must not go out through another.
        throw Failure("no account " + named + " in " + file.path.string() + nearest(named, names));
    }
    // The first match in the file's order wins when two accounts share an address. An address that
    // fits none goes on to the default below, so --from with a foreign address still uses the
    // default account's servers.
    for (const Account& account : file.accounts)
        if (!address.empty() && SameAddress(account.address, address)) return account;
    for (const Account& account : file.accounts)
        if (account.isDefault) return account;
    // The only account needs no default = true to be the default.
    if (file.accounts.size() == 1) return file.accounts.front();
    // Several accounts, none marked and none matched. The reference below merely satisfies the
    // return type; the caller must look at `none` before it uses it.
    none = true;
    return file.accounts.front();
}

// The account's options for one command, each where the command line has none of its own (nor
// one that excludes it).
class Adding {
public:
    // Keeps a reference, not a copy, so the words must outlive this object.
    explicit Adding(const std::vector<std::string>& given) : given_(given) {}
    // `value` for `option`, unless the command line gives it or any of `instead`.
    void Option(const std::string& option, const std::string& value, std::initializer_list<const char*> instead = {}) {
        // An empty value means that the account says nothing about this option, so the command's
        // own default stays in force.
        if (value.empty() || Given(given_, option)) return;
        for (const char* other : instead)
            if (Given(given_, other)) return;
        // Added as two words, so that a value with blanks or an "=" in it needs no quoting.
        added_.push_back(option);
        added_.push_back(value);
    }
    void Flag(const std::string& flag, std::initializer_list<const char*> instead = {}) {
        if (Given(given_, flag)) return;
        for (const char* other : instead)
            if (Given(given_, other)) return;
        // A flag is a single word; whether the account wants it at all is for the caller to decide
        // beforehand.
        added_.push_back(flag);
    }
    // Asks for the option in the final command line, whichever side it came from. Option and Flag
    // look at the given words alone, so the order of calls matters for Has and not for them.
    bool Has(const std::string& option) const { return Given(given_, option) || Given(added_, option); }
    const std::vector<std::string>& Added() const { return added_; }

private:
    const std::vector<std::string>& given_;
    std::vector<std::string> added_;
};

// --tls or --starttls for a security the account names; with --discover on the command line, the
// provider's servers are looked up, and the account's server and security stay out of it.
void AddServer(Adding& adding, const std::string& flag, const std::string& server, const std::string& security) {
    // "none" and an empty security add no flag. A security flag typed by the user keeps the
    // account's other one out: --starttls on the command line means that an account with "tls"
    // adds nothing here.
    adding.Option(flag, server, {"--discover"});
    if (security == "tls") adding.Flag("--tls", {"--starttls", "--discover"});
    if (security == "starttls") adding.Flag("--starttls", {"--tls", "--discover"});
}

void AddOAuth2(Adding& adding, const Account& account) {
    // Called when --oauth2 is in force for send and get, and without condition for the oauth2
    // command. Either value may be empty, and is then left to the command line.
    adding.Option("--issuer", account.issuer);
    adding.Option("--client-id", account.clientId);
}

std::vector<std::string> SendOptions(const Account& account, const std::vector<std::string>& given) {
    Adding adding(given);
    // Account by account, the sequence here fixes the order of the added words; the one real
    // dependency is that --oauth2 is settled before Has asks for it.
    adding.Option("--from", account.address);
    // --raw on the command line keeps the display name out, while the address is still added.
    adding.Option("--from-name", account.fromName, {"--raw"});
    AddServer(adding, "--smtp-server", account.smtpServer, account.smtpSecurity);
    adding.Option("--smtp-user", account.smtpUser);
    if (account.smtpLogin == "oauth2") adding.Flag("--oauth2", {"--oauth2-token-command"});
    // "password" adds no option, as it is the log-in used when none is named, and "oauth2" has
    // been dealt with by the flag above. An OAuth option typed by the user replaces the account's
    // log-in method.
    if (account.smtpLogin == "scram" || account.smtpLogin == "auto")
        adding.Option("--smtp-login", account.smtpLogin, {"--oauth2", "--oauth2-token-command"});
    // True for an --oauth2 the user typed as well as for one added above, so the issuer and client
    // ID from the file serve both. A token command alone does not bring them in.
    if (adding.Has("--oauth2")) AddOAuth2(adding, account);
    adding.Option("--cafile", account.caFile);
    return adding.Added();
}

std::vector<std::string> GetOptions(const Account& account, const std::vector<std::string>& given) {
    Adding adding(given);
    // --from also names the address here, so giving either one keeps the account's address out.
    adding.Option("--address", account.address, {"--from"});
    AddServer(adding, "--pop3-server", account.pop3Server, account.pop3Security);
    adding.Option("--pop3-user", account.pop3User);
    adding.Option("--pop3-login", account.pop3Login, {"--oauth2", "--oauth2-token-command"});
    if (account.pop3Login == "oauth2") adding.Flag("--oauth2", {"--oauth2-token-command", "--pop3-login"});
    if (adding.Has("--oauth2")) AddOAuth2(adding, account);
    adding.Option("--cafile", account.caFile);
    // The account's store is where a plain `get` keeps the mail; a command line that asks to see
    // the mail (--list, --show, ...) sees it and stores nothing unless it names a store itself.
    const bool printing = std::any_of(given.begin(), given.end(), [](const std::string& word) {
        for (const char* option : {"--list", "--show", "--all", "--raw", "--json", "--save-attachments"})
            if (word == option || word.starts_with(std::string(option) + "=")) return true;
        return false;
    });
    // Each store is listed against all three, so --mbox on the command line also keeps out an
    // account's maildir; otherwise the command would have two stores.
    const std::initializer_list<const char*> stores = {"--maildir", "--mbox", "--mda"};
    if (!printing) {
        adding.Option("--maildir", account.maildir, stores);
        adding.Option("--mbox", account.mbox, stores);
        adding.Option("--mda", account.mda, stores);
    }
    // Has looks at both sides, so a store typed next to --show counts as well. Without a store,
    // neither --delete nor --keep-days comes from the account, so mail that is merely shown is not
    // removed from the server because of a line in the file.
    const bool storing = adding.Has("--maildir") || adding.Has("--mbox") || adding.Has("--mda");
    if (storing && account.deletes) adding.Flag("--delete", {"--keep-days"});
    // A --delete typed by the user overrides the account's keep-days, as a typed --keep-days
    // overrides its delete in the line above.
    if (storing && account.keepDays) adding.Option("--keep-days", std::to_string(*account.keepDays), {"--delete"});
    return adding.Added();
}

std::vector<std::string> OAuth2Options(const Account& account, const std::vector<std::string>& given) {
    Adding adding(given);
    adding.Option("--address", account.address, {"--from"});
    AddOAuth2(adding, account);
    if (!given.empty() && given.front() == "login") adding.Option("--client-secret", account.clientSecret);
    adding.Option("--cafile", account.caFile);
    return adding.Added();
}

}  // namespace

std::filesystem::path AccountsFilePath() {
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks;
    // otherwise the file would depend on the folder the command was started in.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "tessaline" / "accounts.toml";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config" / "tessaline" / "accounts.toml";
    // With neither variable usable there is no place for the file. LoadAccounts takes the empty
    // path for no file, and Add refuses to go on.
    return {};
}

std::optional<AccountsFile> LoadAccounts(const std::filesystem::path& path, const Nearest& nearest) {
    // With the error code given, exists does not throw; a path that cannot be looked up counts as
    // no file. An empty result means no file, while a file without accounts gives an AccountsFile
    // with an empty list, so callers test for both.
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return std::nullopt;
    toml::table root;
    try {
        root = toml::parse_file(path.string());
    } catch (const toml::parse_error& e) {
        // toml++'s own exception is turned into a Failure, so that syntax errors read like the
        // errors in the keys, with path and line in front.
        throw Failure(Where(path, e.source()) + ": " + std::string(e.description()));
    }
    AccountsFile file{path, {}};
    for (auto&& [key, value] : root) {
        const std::string word(key.str());
        // The top level may hold "accounts" and nothing else, so a table written as [work] instead
        // of [accounts.work] is reported and not silently left out.
        if (word != "accounts")
            throw Failure(Where(path, key.source()) + ": unknown key " + word + nearest(word, {"accounts"}) +
                          "; each account is a table [accounts.NAME]");
        const toml::table* accounts = value.as_table();
        if (!accounts) throw Failure(Where(path, key.source()) + ": accounts wants tables, [accounts.NAME]");
        for (auto&& [name, account] : *accounts) file.accounts.push_back(ReadAccount(path, std::string(name.str()), account, nearest));
    }
    // toml::table keeps its keys sorted; the accounts are listed in the file's order.
    std::stable_sort(file.accounts.begin(), file.accounts.end(), [](const Account& a, const Account& b) { return a.line < b.line; });
    // More than one default is refused here, for the whole file, so that Choose may stop at the
    // first one it meets.
    std::vector<std::string> defaults;
    for (const Account& account : file.accounts)
        if (account.isDefault) defaults.push_back(account.name);
    if (defaults.size() > 1)
        throw Failure(path.string() + ": more than one account is the default (" + defaults[0] + ", " + defaults[1] +
                      "): give default = true to one");
    // A password in a file that others may read is theirs too: refused whole, before any of it
    // is used, rather than warned about.
    const auto withPassword = std::find_if(file.accounts.begin(), file.accounts.end(), [](const Account& a) { return a.password.has_value(); });
    if (withPassword != file.accounts.end() && OthersMayRead(path))
        throw Failure(path.string() + " holds a password (account " + withPassword->name +
                      ") and others may read it: make it yours alone (chmod 600 " + path.string() +
                      "), or better keep the password in the keyring and name it with password-command");
    return file;
}

void ExpandedArguments::Set(std::vector<std::string> words) {
    // The pointers refer to the characters inside words_, so the words must be in their final
    // place before any pointer is taken. Short strings keep their text inside the string object,
    // and adding a word later could move them.
    words_ = std::move(words);
    pointers_.clear();
    for (std::string& word : words_) pointers_.push_back(word.data());
    // The closing null follows the convention of main's argv; it is an element of pointers_ in
    // addition to the words.
    pointers_.push_back(nullptr);
}

ExpandedArguments WithAccount(const std::string& command, int argc, char** argv, const Nearest& nearest) {
    // Cleared before anything can throw, so that AccountPassword cannot hand out the password of
    // an account chosen by an earlier call.
    gChosen.reset();
    std::vector<std::string> words(argv, argv + argc);
    // The words after the command (and after oauth2's action), less --account NAME.
    const std::size_t first = command == "oauth2" ? 3 : 2;
    // What the user typed, without --account and its value. The options are matched against these
    // words, and they go to the command unchanged at the end.
    std::vector<std::string> given;
    std::string named;
    bool accountGiven = false;
    // The min covers a command line shorter than expected: with two words and `first` at 3, the
    // loop starts at the end and takes nothing.
    for (std::size_t i = std::min(first, words.size()); i < words.size(); ++i) {
        if (words[i] == "--account" || words[i].starts_with("--account=")) {
            accountGiven = true;
            if (words[i] == "--account" && i + 1 >= words.size()) throw Failure("--account needs a value");
            // The ++i skips the value, so that it does not land among the given words. If
            // --account is repeated, the last name wins.
            named = words[i] == "--account" ? words[++i] : words[i].substr(std::string("--account=").size());
            if (named.empty()) throw Failure("--account needs a name");
            continue;
        }
        given.push_back(words[i]);
    }
    // The program's name, the command and, for oauth2, its action must stay in front, since the
    // options from the account are inserted right behind them.
    std::vector<std::string> expanded(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(first, words.size())));
    // Read on each call, with or without --account, so an error in the file stops the command even
    // if all its options were typed.
    const std::optional<AccountsFile> file = LoadAccounts(AccountsFilePath(), nearest);
    if (accountGiven && (!file || file->accounts.empty()))
        throw Failure("--account " + named + ": there is no account in " + AccountsFilePath().string() +
                      " (add one with tessaline account add ADDRESS)");
    // No file, or one without accounts, leaves the command line as the user typed it; that is an
    // error only if an account was asked for by name.
    if (file && !file->accounts.empty()) {
        // --from goes before --address when both are given. Without either the address is empty,
        // and Choose passes over its comparison of addresses.
        const std::string address = Given(given, "--from") ? ValueOf(given, "--from") : ValueOf(given, "--address");
        bool none = false;
        const Account& account = Choose(*file, named, address, nearest, none);
        if (!none) {
            // A copy, because `file` and the account inside it end with this function while
            // AccountPassword is called later.
            gChosen = account;
            const std::vector<std::string> added = command == "send"  ? SendOptions(account, given)
                                                   : command == "get" ? GetOptions(account, given)
                                                                      : OAuth2Options(account, given);
            // Between the command and the user's own words. For "tessaline get --list" the result
            // is: tessaline, get, the account's options, --list.
            expanded.insert(expanded.end(), added.begin(), added.end());
        }
    }
    expanded.insert(expanded.end(), given.begin(), given.end());
    ExpandedArguments result;
    result.Set(std::move(expanded));
    return result;
}

std::optional<std::string> AccountPassword(std::chrono::seconds bound) {
    if (!gChosen) return std::nullopt;
    // A password written in the file goes before the command, which is then not run. An account
    // with neither gives no value, as does having chosen no account; the caller has to get the
    // password another way.
    if (gChosen->password) return gChosen->password;
    if (!gChosen->passwordCommand.empty()) return PasswordFromCommand(gChosen->passwordCommand, bound);
    return std::nullopt;
}

std::string PasswordFromCommand(const std::vector<std::string>& command, std::chrono::seconds bound) {
    // Only the program's name in messages: the rest may say more than the user would show.
    const std::string named = "\"" + command.front() + "\"";
    // One deadline for both reading and waiting: if the first line takes 8 s of a bound of 10 s,
    // the program has 2 s left to end. The steady clock keeps a change of the system time from
    // stretching or cutting it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int ends[2];
    // O_CLOEXEC is set as the pipe is made, so that no other program started by this process can
    // inherit an end of it and hold it open.
    if (pipe2(ends, O_CLOEXEC) != 0) throw Failure("the password command " + named + " could not be run: " + std::strerror(errno));
    pid_t child = -1;
    try {
        child = Start(command, ends[1], named);
    } catch (...) {
        // Nothing was started, so both ends are still this function's to close before the error
        // goes on to the caller.
        close(ends[0]);
        close(ends[1]);
        throw;
    }
    // The parent has to drop its own writing end: as long as it is open, a reader would not see
    // the end of the output, even after the program has gone.
    close(ends[1]);
    const std::string output = process::ReadFirstLine(ends[0], deadline);
    close(ends[0]);
    const std::optional<int> ended = process::AwaitEnd(child, deadline);
    if (!ended) {
        // The time is up, so the whole group is ended and not just the program, which may itself
        // have started others.
        process::EndGroup(child);
        throw Failure("the password command " + named + " had not ended within " + std::to_string(bound.count()) +
                      " s (--timeout), and was stopped");
    }
    kill(-child, SIGKILL);  // what it left running, holding the pipe or not
    // The status is judged before the output is used: a program that printed a line and then
    // failed gives an error, not a password.
    if (*ended == -1 || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0)
        throw Failure("the password command " + named + " " + CommandEnd(*ended));
    // Without a line break, find gives npos and the whole output is taken. "abc\r\nuser: ann"
    // gives "abc": the cut at the line break leaves "abc\r", and the next line removes the one
    // carriage return. Blanks are kept, as they may belong to the password.
    std::string password = output.substr(0, output.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) throw Failure("the password command " + named + " printed no password");
    return password;
}

// ---- The account command -----------------------------------------------------------------------

const std::vector<std::string> kAddOptions = {
    "--account", "--from-name", "--smtp-server", "--smtp-security", "--smtp-user", "--smtp-login",
    "--pop3-server", "--pop3-security", "--pop3-user", "--pop3-login", "--password-command", "--issuer",
    "--client-id", "--client-secret", "--cafile", "--maildir", "--mbox", "--mda", "--keep-days",
    "--timeout", "--trust-server"};
// The command line's parser has to know which words stand alone and which take the next word as
// their value, so add's options are split between this list and the one above.
const std::vector<std::string> kAddFlags = {"--default", "--delete", "--no-discover"};
// For check alone; list is given no options at all.
const std::vector<std::string> kCheckOptions = {"--password-file", "--timeout", "--route"};

const std::string kAccountHelp =
    "usage: tessaline account add ADDRESS [options]\n"
    "       tessaline account list\n"
    "       tessaline account check NAME [--password-file F] [--timeout SECONDS] [--route R]\n"
    "Accounts are tables in $XDG_CONFIG_HOME/tessaline/accounts.toml (default\n"
    "~/.config/tessaline/accounts.toml; see tessaline-config(5)). send, get and oauth2 take\n"
    "what their command line leaves out from the account --account NAME names, else from the\n"
    "one whose address --from or --address gives, else from the default one.\n"
    "add finds the provider's servers (as tessaline discover does), asks on the terminal for\n"
    "what is missing (with no terminal, the options below say it), and writes the account\n"
    "into the file (made readable by you alone). The first account is the default.\n"
    "  --account NAME       the account's name (default: the address)\n"
    "  --from-name NAME     your name, shown with your address in From\n"
    "  --smtp-server HOST[:PORT], --pop3-server HOST[:PORT]   the servers (default: found)\n"
    "  --smtp-security S, --pop3-security S   tls, starttls or none (default: found)\n"
    "  --smtp-user NAME, --pop3-user NAME     the log-in names (default: as found)\n"
    "  --smtp-login M       password, scram, auto or oauth2; --pop3-login M: user, plain,\n"
    "                       scram, auto or oauth2\n"
    "  --password-command CMD   the password: the first line CMD prints (split at blanks,\n"
    "                       run without a shell), such as \"secret-tool lookup mail work\"\n"
    "  --issuer URL, --client-id ID, --client-secret S   for an OAuth 2.0 sign-in\n"
    "  --maildir DIR, --mbox FILE, --mda COMMAND   where get keeps the mail\n"
    "  --keep-days N, --delete   leave it on the server N days, or delete it once kept\n"
    "  --default            make it the default account\n"
    "  --no-discover        look nothing up: the servers from the options alone\n"
    "  --cafile FILE, --timeout SECONDS, --trust-server HOST   as for tessaline discover\n"
    "list prints each account's name and address, and which is the default.\n"
    "check NAME connects to the account's servers, logs in, says what each offers and the TLS\n"
    "in use, and sends or fetches nothing. The password as for get; --route H:P=H2:P2 as for\n"
    "get (may be repeated).\n"
    "Exit status: 0 done (for check: both servers passed), 1 failure, 2 usage error, 3 refused\n"
    "by a server (a wrong password, say), 4 network failure.\n";

namespace {

// Looks at standard input alone, since that is where Ask reads; standard output may be redirected
// without turning the questions off.
bool Terminal() { return isatty(STDIN_FILENO) == 1; }

// What the user types for `question`, the `proposed` answer taken on an empty line; on no
// terminal, the proposed answer.
std::string Ask(const std::string& question, const std::string& proposed) {
    // Lets Add run from a script: without a terminal it neither prints nor waits, and a question
    // with nothing proposed comes back empty, which its callers take as "leave the key out".
    if (!Terminal()) return proposed;
    // The flush is needed because the prompt ends without a line break and could otherwise stay in
    // the buffer while the program waits for an answer.
    std::cout << question << (proposed.empty() ? "" : " [" + proposed + "]") << ": " << std::flush;
    std::string answer;
    // The end of the input, such as Ctrl-D, counts as accepting what was proposed.
    if (!std::getline(std::cin, answer)) return proposed;
    return answer.empty() ? proposed : answer;
}

std::string SecurityName(Security security) {
    // Gives the words that kSecurities lists, since the result is written into the file; what Add
    // prints about a found server uses SecurityModeName instead.
    return security == Security::implicit_tls ? "tls" : security == Security::starttls ? "starttls" : "none";
}

std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    // Quotes have no meaning here: pass show "my mail" becomes four words, the last two with a
    // quotation mark in them. A word with blanks has to be written in the file itself, as an entry
    // of the list.
    std::istringstream split(text);
    for (std::string word; split >> word;) words.push_back(word);
    return words;
}

// One protocol's server, security and user for a new account: the option, else the answer on
// the terminal (what discovery found proposed), else what discovery found (nothing where it only
// guessed "mail." and the domain: that is the default anyway).
void ChooseServer(const CommandLine& line, const std::string& protocol, const DiscoveredServer* found, toml::table& section) {
    const std::string flag = "--" + protocol;
    std::string server = line.value(flag + "-server");
    std::string security = line.value(flag + "-security");
    std::string user = line.value(flag + "-user");
    // True when discovery did not run as well as when it fell back on a guess. A guess is proposed
    // on the terminal, where the user can judge it, but is not written unasked.
    const bool guessed = !found || found->source == DiscoverySource::fallback;
    const std::string proposed = found ? found->host + ":" + std::to_string(found->port) : "";
    if (server.empty()) server = Terminal() ? Ask(protocol + " server (HOST:PORT)", proposed) : guessed ? "" : proposed;
    // The found security and user name belong to the found server, so they are proposed only if
    // that very HOST:PORT was kept. With "mail.example.com:587" found, typing "mail.example.com"
    // already counts as another server, and nothing is proposed.
    const bool asFound = found && !server.empty() && server == proposed;
    const std::string foundSecurity = asFound ? SecurityName(found->security) : "";
    // With no server there is nothing to secure or log in to, so neither question is asked; a
    // value given as an option is still kept.
    if (security.empty() && !server.empty())
        security = Terminal() ? Ask(protocol + " security (tls, starttls, none)", foundSecurity) : foundSecurity;
    const std::string foundUser = asFound && !guessed ? found->user : "";
    if (user.empty() && !server.empty())
        user = Terminal() ? Ask(protocol + " user name (empty: " +
                                    (protocol == "smtp" ? "no log-in" : "the part of the address before the @") + ")",
                                foundUser)
                          : foundUser;
    // Covers a typed answer and the option alike. It throws while Add is still collecting values,
    // so the accounts file is untouched.
    if (!security.empty() && std::find(kSecurities.begin(), kSecurities.end(), security) == kSecurities.end())
        throw Failure(flag + "-security wants tls, starttls or none, not \"" + security + "\"");
    // Keys without a value are left out, so that the file does not hold empty strings.
    if (!server.empty()) section.insert(protocol + "-server", server);
    if (!security.empty()) section.insert(protocol + "-security", security);
    if (!user.empty()) section.insert(protocol + "-user", user);
}

int Add(const std::string& address, const CommandLine& line) {
    if (address.find('@') == std::string::npos) throw Failure("account add wants an ADDRESS with an \"@\"");
    const std::filesystem::path path = AccountsFilePath();
    if (path.empty()) throw Failure("account add needs XDG_CONFIG_HOME or HOME to know where the accounts file goes");
    // Loaded before the network is used and before the first question, so that a broken file or a
    // name already taken is reported at once.
    const std::optional<AccountsFile> file = LoadAccounts(path, line.nearest);
    const std::string name = line.has("--account") ? line.value("--account") : address;
    if (name.empty()) throw Failure("--account wants a name");
    bool anotherDefault = false;
    // Without a file the loop runs over an empty temporary list, which the range-for keeps alive
    // until it is done.
    for (const Account& account : file ? file->accounts : std::vector<Account>{}) {
        if (account.name == name) throw Failure("there is an account " + name + " in " + path.string() + " already");
        anotherDefault = anotherDefault || account.isDefault;
    }
    // LoadAccounts refuses a file with two defaults, so writing a second one would lock the user
    // out of all the accounts.
    if (line.has("--default") && anotherDefault)
        throw Failure("another account is the default: take default = true out of it in " + path.string() + " first");

    std::optional<Discovery> discovery;
    if (!line.has("--no-discover")) {
        DiscoveryOptions options;
        options.caFile = line.value("--cafile");
        if (line.has("--trust-server")) options.confirmedServers = {line.value("--trust-server")};
        // A timeout of 0 means that --timeout was not given, and 15 s is used instead.
        discovery = Discover(address, line.timeout.count() > 0 ? line.timeout : 15s, options);
        for (const auto& [protocol, server] : {std::pair{"smtp", &discovery->smtp}, {"pop3", &discovery->pop3}})
            std::cout << "found " << protocol << ": " << server->host << ":" << server->port << " "
                      << SecurityModeName(server->security) << ", from " << DiscoverySourceName(server->source)
                      << (server->user.empty() ? "" : ", user name " + server->user) << "\n";
    }

    toml::table section;
    section.insert("address", address);
    // has and not value decides here, so --from-name with an empty value suppresses the question
    // and leaves the key out; the password command below works the same way.
    const std::string fromName = line.has("--from-name") ? line.value("--from-name") : Ask("your name, shown in From", "");
    if (!fromName.empty()) section.insert("name", fromName);
    ChooseServer(line, "smtp", discovery ? &discovery->smtp : nullptr, section);
    ChooseServer(line, "pop3", discovery ? &discovery->pop3 : nullptr, section);
    for (const char* option : {"smtp-login", "pop3-login"})
        if (line.has(std::string("--") + option)) section.insert(option, line.value(std::string("--") + option));
    const std::string command = line.has("--password-command")
                                    ? line.value("--password-command")
                                    : Ask("the command that prints the password (empty: asked each time)", "");
    if (!command.empty()) {
        toml::array words;
        // Stored as a list of words, the form that the password-command key demands; the words are
        // later run as they are, without a shell.
        for (const std::string& word : SplitAtBlanks(command)) words.push_back(word);
        section.insert("password-command", words);
    }
    for (const auto& [option, key] : {std::pair{"--issuer", "oauth2-issuer"}, {"--client-id", "oauth2-client-id"},
                                      {"--client-secret", "oauth2-client-secret"}, {"--cafile", "cafile"},
                                      {"--maildir", "maildir"}, {"--mbox", "mbox"}, {"--mda", "mda"}})
        if (line.has(option)) section.insert(key, line.value(option));
    if (line.has("--keep-days")) {
        const std::string text = line.value("--keep-days");
        int days = 0;
        // sscanf alone would take 7 from "7d". Writing the number back as text and comparing
        // refuses that, and "+7" and "07" as well; "7" passes.
        if (std::sscanf(text.c_str(), "%d", &days) != 1 || days < 1 || std::to_string(days) != text)
            throw Failure("--keep-days wants a whole number of days, not \"" + text + "\"");
        section.insert("keep-days", days);
    }
    if (line.has("--delete")) section.insert("delete", true);
    // The new account also becomes the default when no account in the file is marked as such,
    // which includes the first one in an empty or new file.
    if (line.has("--default") || !anotherDefault) section.insert("default", true);

    toml::table root{{"accounts", toml::table{{name, section}}}};
    std::ostringstream text;
    text << root << "\n";
    std::string contents;
    // The old text is taken over as it stands and the new table goes behind it, so the user's
    // comments, order and layout survive; writing out the parsed tables would lose the comments.
    if (file) {
        std::ifstream old(path, std::ios::binary);
        contents.assign(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>());
        if (old.bad()) throw Failure("cannot read " + path.string());
    }
    // A last line without a line break would otherwise run into the new text. The blank line that
    // follows is added only when there is something to separate.
    if (!contents.empty() && contents.back() != '\n') contents += '\n';
    contents += (contents.empty() ? "" : "\n") + text.str();
    // The result is a message, empty on success. The whole contents are passed, old and new, and
    // not just the added part.
    const std::string failure = files::WritePrivateFile(path, contents);
    if (!failure.empty()) throw Failure("cannot write " + path.string() + ": " + failure);
    std::cout << "added the account " << name << " to " << path.string() << "\n";
    return 0;
}

int List(const Nearest& nearest) {
    const std::filesystem::path path = AccountsFilePath();
    const std::optional<AccountsFile> file = LoadAccounts(path, nearest);
    // Having no accounts is an answer and not a failure, so the status is 0.
    if (!file || file->accounts.empty()) {
        std::cout << "no accounts in " << path.string() << " (add one with tessaline account add ADDRESS)\n";
        return 0;
    }
    for (const Account& account : file->accounts)
        std::cout << account.name << "\t" << account.address << (account.isDefault ? "\tdefault" : "") << "\n";
    return 0;
}

void PrintChecked(const char* protocol, const CheckOutcome::Server& server) {
    // A server that the check did not touch gets no line at all, rather than a failure.
    if (!server.checked) return;
    std::cout << protocol << " " << server.host << ": " << (server.ok ? "ok" : "failed: " + server.message) << "\n";
    if (server.ok) std::cout << "  " << (server.loggedIn ? "logged in" : "no log-in asked for") << "\n";
    // Whether a connection was made at all shows in what it offered or the TLS it got.
    if (server.ok || !server.tls.empty() || !server.offered.empty())
        std::cout << "  tls: " << (server.tls.empty() ? "none (a plain connection)" : server.tls) << "\n";
    if (!server.offered.empty()) {
        std::cout << "  offers:";
        for (const std::string& line : server.offered) std::cout << " " << line;
        std::cout << "\n";
    }
}

Security SecurityOf(const std::string& name) {
    // Anything but the two names gives no TLS, an empty text included; that agrees with AddServer,
    // which adds no flag in those cases.
    return name == "tls" ? Security::implicit_tls : name == "starttls" ? Security::starttls : Security::none;
}

// The server and port of HOST[:PORT] (an IPv6 address in brackets).
void ServerInto(const std::string& text, std::string& server, std::uint16_t& port) {
    std::string host = text;
    const auto colon = host.rfind(':');
    // A single colon, first and last at once, sets off a port: "mail.example.com:587" gives the
    // host and 587. In "2001:db8::1" the first and last colon differ, so the text is kept whole.
    // Without a port, the caller's value stays as it was.
    if (colon != std::string::npos && (host.starts_with('[') || host.find(':') == colon)) {
        port = static_cast<std::uint16_t>(std::atoi(host.c_str() + colon + 1));
        host.resize(colon);
    }
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    server = host;
}

int Check(const std::string& name, const CommandLine& line) {
    if (name.empty() || name.starts_with("-")) throw Failure("account check wants the NAME of an account");
    const std::optional<AccountsFile> file = LoadAccounts(AccountsFilePath(), line.nearest);
    if (!file || file->accounts.empty()) throw Failure("there is no account in " + AccountsFilePath().string());
    bool none = false;
    const Account& account = Choose(*file, name, "", line.nearest, none);
    // Refused before a password is asked for, since a password could not log in to a server that
    // is set to OAuth 2.0.
    if (account.smtpLogin == "oauth2" || account.pop3Login == "oauth2")
        throw Failure("account check logs in with a password; the account " + name +
                      " signs in with OAuth 2.0: try it with tessaline get --account " + name);
    // Set by hand because check does not pass through WithAccount; AccountPassword then answers
    // for this account.
    gChosen = account;
    Options options;
    // A server the account does not name leaves the control's option alone, and so does a missing
    // port.
    if (!account.smtpServer.empty()) ServerInto(account.smtpServer, options.smtpServer, options.smtpPort);
    if (!account.pop3Server.empty()) ServerInto(account.pop3Server, options.pop3Server, options.pop3Port);
    options.smtpSecurity = SecurityOf(account.smtpSecurity);
    options.pop3Security = SecurityOf(account.pop3Security);
    // Empty names are not passed on, so the control's own rule for the user name remains in force;
    // the log-in methods below are likewise set only for the values that differ from the plain
    // default.
    if (!account.smtpUser.empty()) options.smtpUser = account.smtpUser;
    if (!account.pop3User.empty()) options.pop3User = account.pop3User;
    if (account.pop3Login == "plain") options.pop3Login = Pop3Login::plain;
    if (account.pop3Login == "scram") options.pop3Login = Pop3Login::scram;
    if (account.pop3Login == "auto") options.pop3Login = Pop3Login::automatic;
    if (account.smtpLogin == "scram") options.smtpLogin = SmtpLogin::scram;
    if (account.smtpLogin == "auto") options.smtpLogin = SmtpLogin::automatic;
    options.caFile = account.caFile;
    if (line.timeout.count() > 0) options.timeout = line.timeout;
    for (const std::string& text : line.all("--route")) {
        const std::optional<Route> route = Route::Parse(text);
        if (!route) throw Failure("--route wants HOST:PORT=HOST2:PORT2, not \"" + text + "\"");
        options.routes.push_back(*route);
    }
    Qorvane control(options);
    // The address and password have to be in place before CheckServers, which starts the
    // conversations.
    control.LocalEmailAddress = account.address;
    control.LocalPassword = line.password(account.pop3User.empty() ? account.address : account.pop3User);
    control.CheckServers();
    // The control's own time-outs end each conversation; this bound is for a control that would not.
    const auto until = std::chrono::steady_clock::now() + 4 * options.timeout + 30s;
    // The check moves forward only while events are processed here, in slices of up to 100 ms. The
    // bound is four time-outs and 30 s more: with a timeout of 20 s, 110 s.
    while (control.LastCheckOutcome().state != CheckOutcome::State::done && std::chrono::steady_clock::now() < until)
        ProcessPendingEvents(100ms);
    if (control.LastCheckOutcome().state != CheckOutcome::State::done)
        throw Failure("the check of " + name + " had not ended after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(4 * options.timeout + 30s).count()) + " s");
    const CheckOutcome& outcome = control.LastCheckOutcome();
    PrintChecked("smtp", outcome.smtp);
    PrintChecked("pop3", outcome.pop3);
    if (outcome.Ok()) return 0;
    // The first server that failed, SMTP before POP3, decides the exit status; if no checked
    // server failed and the outcome is still not good, the status is 1.
    for (const CheckOutcome::Server* server : {&outcome.smtp, &outcome.pop3})
        if (server->checked && !server->ok) return line.status(server->code);
    return 1;
}

}  // namespace

int AccountCommand(const std::string& action, const std::string& operand, const CommandLine& line) {
    if (action == "add") return Add(operand, line);
    if (action == "list") return List(line.nearest);
    if (action == "check") return Check(operand, line);
    // Reached for a missing action too, which arrives here as an empty string. The status 2 is the
    // one the help gives for a usage error.
    std::cerr << "tessaline: account wants add ADDRESS, list or check NAME (see tessaline account --help)\n";
    return 2;
}

// tessaline account add|list|check, with the command line's own parser, password prompt and
// exit statuses.
int AccountCommand(int argc, char** argv) {
    const std::string action = argc > 2 ? argv[2] : "";
    const bool operand = argc > 3 && !std::string(argv[3]).starts_with("-");
    const cli::Arguments args(argc, argv, action == "add" ? kAddFlags : std::vector<std::string>{},
                              action == "add" ? kAddOptions : action == "check" ? kCheckOptions : std::vector<std::string>{},
                              operand ? 4 : 3);
    // The functions hold `args` by reference, so `line` must not outlive it; both last until the
    // call below returns. The values are given in the order of CommandLine's members, and a
    // timeout of 0 stands for "not given", which Add and Check test for.
    CommandLine line{[&args](const std::string& name) { return args.Has(name); },
                     [&args](const std::string& name) { return args.Value(name); },
                     [&args](const std::string& name) { return args.All(name); },
                     [&args](const std::string& who) { return cli::Password(args, who); },
                     [](const std::error_code& code) { return static_cast<int>(cli::StatusOf(code)); },
                     cli::TimeoutArgument(args, std::chrono::seconds(0)),
                     [](const std::string& typed, const std::vector<std::string>& known) { return cli::DidYouMean(typed, known, {}); }};
    return AccountCommand(action, operand ? argv[3] : "", line);
}

}  // namespace tessaline::accounts
