#include "account_keyring.hpp"

#ifdef TESSALINE_DESKTOP_KEYRING
#include <libsecret/secret.h>

#include "lazy/libsecret.hpp"
#endif

namespace tessaline::desktop::keyring {

#ifdef TESSALINE_DESKTOP_KEYRING
namespace {

// The account's id names the item; the address is there so that the user can tell the items apart
// in the keyring's own window. Neither is secret.
const SecretSchema* PasswordSchema() {
    static const SecretSchema schema = {"org.tessaline.DesktopPassword",
                                        SECRET_SCHEMA_NONE,
                                        {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"address", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

std::string Reason(GError* error) {
    std::string why = error && error->message ? error->message : "the keyring refused";
    if (error) g_error_free(error);
    return why;
}

}  // namespace

// libsecret is loaded by the first of these calls (lazy/libsecret.hpp); where it cannot be, each
// answers as where no keyring is reachable.

std::string StorePassword(const std::string& id, const std::string& address, const std::string& password) {
    try {
        ClearPassword(id);  // one item per account, whatever its address was before
        const std::string label = "Tessaline password for " + address;
        GError* error = nullptr;
        if (secret_password_store_sync(PasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                       nullptr, &error, "account", id.c_str(), "address", address.c_str(), nullptr))
            return "";
        return Reason(error);
    } catch (const lazy::LoadError& e) {
        return e.what();  // names the library and why it could not be loaded
    }
}

std::optional<std::string> LookupPassword(const std::string& id) {
    try {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(PasswordSchema(), nullptr, &error, "account", id.c_str(), nullptr);
        if (error) Reason(error);
        if (!secret) return std::nullopt;
        std::string password = secret;
        secret_password_free(secret);  // wipes it
        return password;
    } catch (const lazy::LoadError&) {
        return std::nullopt;
    }
}

void ClearPassword(const std::string& id) {
    try {
        GError* error = nullptr;
        secret_password_clear_sync(PasswordSchema(), nullptr, &error, "account", id.c_str(), nullptr);
        if (error) Reason(error);
    } catch (const lazy::LoadError&) {
    }
}

#else

std::string StorePassword(const std::string&, const std::string&, const std::string&) {
    return "built without libsecret";
}
std::optional<std::string> LookupPassword(const std::string&) { return std::nullopt; }
void ClearPassword(const std::string&) {}

#endif

}  // namespace tessaline::desktop::keyring
