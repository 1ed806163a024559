#include "mailto.hpp"

#include <QUrl>
#include <QUrlQuery>

namespace tessaline::desktop {
namespace {

// Appends the addresses of a comma-separated, percent-encoded list; false where one is none.
bool AddAddresses(const QString& encoded, std::vector<tessaline::Mailbox>& into) {
    const QString decoded = QUrl::fromPercentEncoding(encoded.toUtf8());
    const AddressList parsed = ParseAddresses(decoded.toStdString());
    if (!parsed.malformed.empty()) return false;
    into.insert(into.end(), parsed.mailboxes.begin(), parsed.mailboxes.end());
    return true;
}

}  // namespace

std::optional<Composed> MailtoDraft(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) != 0) return std::nullopt;
    Composed draft;
    if (!AddAddresses(url.path(QUrl::FullyEncoded), draft.to)) return std::nullopt;
    const QUrlQuery query(url);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyEncoded)) {
        const QString name = key.toLower();
        const QString text = QUrl::fromPercentEncoding(value.toUtf8());
        if (name == QLatin1String("to")) {
            if (!AddAddresses(value, draft.to)) return std::nullopt;
        } else if (name == QLatin1String("cc")) {
            if (!AddAddresses(value, draft.cc)) return std::nullopt;
        } else if (name == QLatin1String("subject")) {
            draft.subject = text.toStdString();
        } else if (name == QLatin1String("body")) {
            // Line ends in a link are CR LF, as RFC 6068 writes them; the text takes LF.
            QString body = text;
            body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            draft.text = body.toStdString();
        }
        // Anything else (bcc, attach, in-reply-to, other headers) is passed by: a link may not
        // choose them for the user.
    }
    return draft;
}

}  // namespace tessaline::desktop
