#include "oauth2/keyring.hpp"

#include <utility>

#ifdef TESSALINE_OAUTH2_KEYRING
#include <libsecret/secret.h>

#include "lazy/libsecret.hpp"
#endif

namespace tessaline::oauth2::keyring {

#ifdef TESSALINE_OAUTH2_KEYRING
namespace {

// The attributes are not secret (the keyring shows them); the refresh token is the secret.
const SecretSchema* Schema() {
    static const SecretSchema schema = {"org.tessaline.OAuth2RefreshToken",
                                        SECRET_SCHEMA_NONE,
                                        {{"issuer", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"client_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"address", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"ca_file", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"client_secret", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct Attributes {
    Attributes() : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    void Add(const char* name, const std::string& value) {
        g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
    }
    GHashTable* table;
};

// The three that name the account: a lookup or a clear matches on these alone.
void AddAccount(Attributes& attributes, const Account& account) {
    attributes.Add("issuer", account.issuer);
    attributes.Add("client_id", account.clientId);
    attributes.Add("address", account.address);
}

std::string Taken(GError*& error) {
    std::string why = error && error->message ? error->message : "the keyring refused";
    if (error) g_error_free(error);
    error = nullptr;
    return why;
}

// libsecret's SECRET_RETRIEVABLE is an inline function of its header, compiled before the made
// header sends the calls through the loaded table (it would link libsecret): the same checked
// cast, written where the table is in force.
SecretRetrievable* Retrievable(gpointer item) {
    return G_TYPE_CHECK_INSTANCE_CAST(item, secret_retrievable_get_type(), SecretRetrievable);
}

std::string AttributeOf(GHashTable* table, const char* name) {
    const auto* value = static_cast<const char*>(g_hash_table_lookup(table, name));
    return value ? value : "";
}

// Whether an item's attributes are exactly those of the sign-in (the schema's name aside): the
// item a store just wrote, or one it replaced in place.
bool SameItem(GHashTable* table, const SignIn& signIn) {
    const std::pair<const char*, const std::string*> wanted[] = {
        {"issuer", &signIn.account.issuer}, {"client_id", &signIn.account.clientId}, {"address", &signIn.account.address},
        {"scope", &signIn.scope},           {"ca_file", &signIn.caFile},             {"client_secret", &signIn.clientSecret}};
    guint named = 0;
    for (const auto& [name, value] : wanted) {
        const auto* held = static_cast<const char*>(g_hash_table_lookup(table, name));
        if (!held || *value != held) return false;
        ++named;
    }
    const guint schemaName = g_hash_table_contains(table, "xdg:schema") ? 1 : 0;
    return g_hash_table_size(table) == named + schemaName;
}

// Deletes the account's items other than the sign-in's own: those an earlier scope, CA file or
// client secret left (their attributes differ, so the store did not replace them).
void RemoveOthers(const SignIn& signIn) {
    Attributes attributes;
    AddAccount(attributes, signIn.account);
    GError* error = nullptr;
    GList* items = secret_password_searchv_sync(Schema(), attributes.table, SECRET_SEARCH_ALL, nullptr, &error);
    if (error) Taken(error);
    for (GList* item = items; item; item = item->next) {
        if (!SECRET_IS_ITEM(item->data)) continue;
        GHashTable* table = secret_retrievable_get_attributes(Retrievable(item->data));
        const bool own = table && SameItem(table, signIn);
        if (table) g_hash_table_unref(table);
        if (own) continue;
        if (!secret_item_delete_sync(SECRET_ITEM(item->data), nullptr, &error) && error) Taken(error);
    }
    g_list_free_full(items, g_object_unref);
}

// libsecret (with GIO, GLib and some ten more) is loaded when a keyring is first asked, not at
// every start of a host that may never ask one. Where it cannot be loaded, the answer is the one
// where no keyring is reachable.
template <typename Answer>
Answer Asked(Answer unreachable, auto ask) {
    try {
        return ask();
    } catch (const lazy::LoadError&) {
        return unreachable;
    }
}

// The items of the address, the keyring reached.
std::vector<SignIn> SearchReached(const std::string& address) {
    Attributes attributes;
    attributes.Add("address", address);
    GError* error = nullptr;
    GList* items = secret_password_searchv_sync(Schema(), attributes.table, SECRET_SEARCH_ALL, nullptr, &error);
    if (error) Taken(error);
    std::vector<SignIn> found;
    for (GList* item = items; item; item = item->next) {
        GHashTable* table = secret_retrievable_get_attributes(Retrievable(item->data));
        if (!table) continue;
        found.push_back({{AttributeOf(table, "issuer"), AttributeOf(table, "client_id"), AttributeOf(table, "address")},
                         AttributeOf(table, "scope"),
                         AttributeOf(table, "ca_file"),
                         AttributeOf(table, "client_secret")});
        g_hash_table_unref(table);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

}  // namespace

// The new item goes in before any old one goes: a store that fails leaves the sign-in as it
// was. An item with the same attributes is replaced in place by the store itself.
std::string Store(const SignIn& signIn, const std::string& refreshToken) {
    try {
        Attributes attributes;
        AddAccount(attributes, signIn.account);
        attributes.Add("scope", signIn.scope);
        attributes.Add("ca_file", signIn.caFile);
        attributes.Add("client_secret", signIn.clientSecret);
        const std::string label =
            "Tessaline OAuth 2.0 sign-in for " + signIn.account.address + " at " + signIn.account.issuer;
        GError* error = nullptr;
        if (!secret_password_storev_sync(Schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                         refreshToken.c_str(), nullptr, &error))
            return Taken(error);
        RemoveOthers(signIn);
        return "";
    } catch (const lazy::LoadError& e) {
        return e.what();  // names the library and why it could not be loaded
    }
}

Looked Lookup(const Account& account) {
    return Asked(Looked{}, [&]() -> Looked {
        Attributes attributes;
        AddAccount(attributes, account);
        GError* error = nullptr;
        // A locked keyring answers with no secret and no error (the unlock prompt failed quietly).
        gchar* secret = secret_password_lookupv_sync(Schema(), attributes.table, nullptr, &error);
        if (error) Taken(error);
        if (!secret) {
            // Whether an item for the account is there at all, locked or not: its attributes can be
            // read without unlocking the keyring, its secret cannot. (Searched after the lookup, so
            // that a keyring that can prompt is asked to unlock first.)
            bool held = false;
            for (const SignIn& signIn : SearchReached(account.address)) held = held || signIn.account == account;
            return {std::nullopt, held};
        }
        std::string token = secret;
        secret_password_free(secret);  // wipes it
        return {std::move(token), false};
    });
}

std::vector<SignIn> Search(const std::string& address) {
    return Asked(std::vector<SignIn>(), [&] { return SearchReached(address); });
}

bool Clear(const Account& account) {
    return Asked(false, [&] {
        Attributes attributes;
        AddAccount(attributes, account);
        GError* error = nullptr;
        const bool cleared = secret_password_clearv_sync(Schema(), attributes.table, nullptr, &error);
        if (error) Taken(error);
        return cleared;
    });
}

#else

std::string Store(const SignIn&, const std::string&) { return "built without libsecret"; }
Looked Lookup(const Account&) { return {}; }
std::vector<SignIn> Search(const std::string&) { return {}; }
bool Clear(const Account&) { return false; }

#endif

}  // namespace tessaline::oauth2::keyring
