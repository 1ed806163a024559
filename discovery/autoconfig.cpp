/*
 * Turns a provider's autoconfig XML into lists of usable POP3 and SMTP servers, picks one of a
 * list by its security, and downloads such a file. ParseAutoconfig walks the libxml2 tree and
 * hands each matching element to ReadServer, which fills the placeholders from the mail address
 * and either returns a server or says why not. A fault in the document refuses the whole file,
 * while a fault in one server element costs only that element.
 */
#include "discovery/autoconfig.hpp"

#include "discovery/apply.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/https_transfer.hpp"
#include "common/libxml.hpp"
#include "common/text.hpp"

#include "lazy/libxml2.hpp"

namespace tessaline::discovery {
namespace {

// xmlFreeDoc releases the whole tree, so node pointers taken from a document are valid only while
// its owner lives.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
// xmlGetNoNsProp returns a copy that the caller owns and must release with libxml2's own xmlFree.
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

// The type is tested first, because text and comment nodes sit among the children too. The name
// comparison is case-sensitive.
bool Named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const xmlNode* FirstChild(const xmlNode* parent, const char* name) {
    for (const xmlNode* child = parent->children; child; child = child->next)
        if (Named(child, name)) return child;
    return nullptr;
}

// The element's own text (text and CDATA children), trimmed; nothing when it is missing.
std::optional<std::string> ChildText(const xmlNode* parent, const char* name) {
    const xmlNode* element = FirstChild(parent, name);
    if (!element) return std::nullopt;
    std::string value;
    for (const xmlNode* child = element->children; child; child = child->next)
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            value += reinterpret_cast<const char*>(child->content);
    const auto first = value.find_first_not_of(" \t\r\n");
    // An element that is present but blank gives an empty string, not nullopt. ReadServer treats
    // both alike through value_or("").
    if (first == std::string::npos) return std::string();
    const auto last = value.find_last_not_of(" \t\r\n");
    return value.substr(first, last - first + 1);
}

// A missing attribute reads as an empty string, which matches neither "pop3" nor "smtp" in
// ParseAutoconfig.
std::string Attribute(const xmlNode* node, const char* name) {
    std::unique_ptr<xmlChar, XmlFree> value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name)));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

// The match is exact, so "ssl" in lower case is unknown and its server is skipped.
std::optional<Security> SocketType(std::string_view text) {
    if (text == "SSL") return Security::implicit_tls;
    if (text == "STARTTLS") return Security::starttls;
    if (text == "plain") return Security::none;
    return std::nullopt;
}

// The number is read into a wider type first and then checked: "70000" parses and fails the range
// test, "0" fails it too, and "995x" fails because the parse stops before the end.
std::optional<std::uint16_t> Port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// One server element, or why it cannot be used.
std::optional<AutoconfigServer> ReadServer(const xmlNode* node, std::string_view address, std::string& why) {
    const std::string host = FillPlaceholders(ChildText(node, "hostname").value_or(""), address);
    if (!text::IsServerName(host)) {
        // The rejected name comes from the file and ends up in a report line, so it loses its line
        // breaks and is cut to 100 characters.
        why = "no valid host name (\"" + text::DropLineBreaks(host).substr(0, 100) + "\")";
        return std::nullopt;
    }
    const auto security = SocketType(ChildText(node, "socketType").value_or(""));
    if (!security) {
        why = host + ": an unknown socketType";
        return std::nullopt;
    }
    const auto port = Port(ChildText(node, "port").value_or(""));
    if (!port) {
        why = host + ": no port from 1 to 65535";
        return std::nullopt;
    }
    AutoconfigServer server;
    // A fully qualified name such as "mail.example.com." is stored without its final dot.
    server.host = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    server.port = *port;
    server.security = *security;
    server.user = FillPlaceholders(ChildText(node, "username").value_or(""), address);
    // The user name goes into USER or AUTH as it is: a line break there would be a command of
    // the file's making.
    if (!FitsCommandLine(server.user)) {
        why = host + ": a user name holding a line break or NUL";
        return std::nullopt;
    }
    return server;
}

// A lower rank is preferred by ChooseAutoconfig. The 3 after the switch puts a value outside the
// enumerators last.
int SecurityRank(Security security) {
    switch (security) {
    case Security::implicit_tls: return 0;
    case Security::starttls: return 1;
    case Security::none: return 2;
    }
    return 3;
}

}  // namespace

std::string FillPlaceholders(std::string_view text, std::string_view address) {
    const std::size_t at = text::AtPosition(address);
    const std::string_view local = at == 0 ? address : address.substr(0, at - 1);
    const std::string_view domain = at == 0 ? std::string_view() : address.substr(at);
    const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"%EMAILADDRESS%", address}, {"%EMAILLOCALPART%", local}, {"%EMAILDOMAIN%", domain}};
    std::string out;
    // One pass from left to right, taking a placeholder or a single character each time. Inserted
    // values are not scanned again, so an address that itself contains "%EMAILDOMAIN%" is copied
    // as it stands.
    while (!text.empty()) {
        bool replaced = false;
        for (const auto& [name, value] : placeholders) {
            if (text.starts_with(name)) {
                out += value;
                text.remove_prefix(name.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

AutoconfigFile ParseAutoconfig(std::string_view xml, std::string_view address, std::size_t maxBytes) {
    AutoconfigFile file;
    if (xml.size() > maxBytes) {
        file.error = "larger than " + std::to_string(maxBytes) + " bytes";
        return file;
    }
    // This has to come before the first libxml2 call. A library that cannot be loaded becomes an
    // error of this file instead of an exception, so discovery can go on to its defaults.
    try {
        text::InitialiseLibxml2();
    } catch (const lazy::LoadError& e) {
        file.error = e.what();
        return file;
    }
    // No entity expansion, no DTD loading, nothing from the network, no messages on stderr.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "config-v1.1.xml",
                                                       nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        file.error = "not well-formed XML";
        return file;
    }
    // Autoconfig files have no use for a document type; one could only declare entities.
    if (doc->intSubset || doc->extSubset) {
        file.error = "a document type declaration, which autoconfig files do not have";
        return file;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !Named(root, "clientConfig")) {
        file.error = "no clientConfig element";
        return file;
    }
    const xmlNode* provider = FirstChild(root, "emailProvider");
    if (!provider) {
        file.error = "no emailProvider element";
        return file;
    }
    // From here on the file counts as readable, even if every server in it is skipped and both
    // lists stay empty.
    file.ok = true;
    for (const xmlNode* node = provider->children; node; node = node->next) {
        const bool pop3 = Named(node, "incomingServer") && Attribute(node, "type") == "pop3";
        const bool smtp = Named(node, "outgoingServer") && Attribute(node, "type") == "smtp";
        // Servers of other types, such as IMAP, are passed over without an entry in skipped.
        if (!pop3 && !smtp) continue;
        std::string why;
        if (auto server = ReadServer(node, address, why)) {
            (pop3 ? file.pop3 : file.smtp).push_back(std::move(*server));
        } else {
            file.skipped.push_back(std::string(pop3 ? "pop3" : "smtp") + " server skipped: " + why);
        }
    }
    return file;
}

std::optional<AutoconfigServer> ChooseAutoconfig(const std::vector<AutoconfigServer>& servers) {
    if (servers.empty()) return std::nullopt;
    // min_element returns the first of equal elements, which keeps the file's order within a rank:
    // from STARTTLS, SSL, SSL it takes the second entry.
    return *std::min_element(servers.begin(), servers.end(), [](const AutoconfigServer& a, const AutoconfigServer& b) {
        return SecurityRank(a.security) < SecurityRank(b.security);
    });
}

Fetched FetchHttps(const std::string& url, std::chrono::milliseconds wait, const std::string& caFile,
                   std::size_t maxBytes) {
    https::Request request;
    request.url = url;
    request.caFile = caFile;
    request.wait = wait;
    request.maxBytes = maxBytes;
    request.followRedirects = true;
    request.failOnHttpError = true;
    // A failed transfer is reported through ok and error, and the error text becomes the outcome
    // that discovery records for this URL.
    https::Answer answer = https::Transfer(request);
    return Fetched{answer.answered, std::move(answer.body), std::move(answer.error)};
}

}  // namespace tessaline::discovery
