// Looks for something in a screenshot of the desktop host: draws it as the window's widgets
// draw it (their font, their colours, the style's icon) and searches the image for that patch
// of pixels.
//
//   tessaline_screenshot_check [--bottom ROWS] SCREENSHOT.png TEXT
//       TEXT as an item view or a line edit draws it (text colour on base colour)
//   tessaline_screenshot_check [--bottom ROWS] --selected SCREENSHOT.png TEXT
//       TEXT as an item view draws it in its selected row
//   tessaline_screenshot_check [--bottom ROWS] --label SCREENSHOT.png TEXT
//       TEXT as a label draws it on the window
//   tessaline_screenshot_check [--bottom ROWS] --password SCREENSHOT.png COUNT
//       COUNT of the characters a password field shows in place of what was typed
//   tessaline_screenshot_check [--bottom ROWS] --warning SCREENSHOT.png
//       the warning mark of the status line and the list's notice
//
// --bottom searches only the lowest ROWS rows (the status line). Exit 0 found, 1 not found,
// 2 usage.

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStringList>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tools/desktop/look.hpp"

namespace {

// Pixels that may differ by more than a little, out of the patch, before it counts as absent.
constexpr double kAllowedMisses = 0.03;
constexpr int kTolerance = 48;

bool Close(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= kTolerance && std::abs(qGreen(a) - qGreen(b)) <= kTolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= kTolerance;
}

struct Dot {
    int x;
    int y;
    QRgb colour;
};

// The patch's pixels, those that differ from its corner (the ground) first: at most places the
// ink misses at once, and the search moves on after a few looks.
std::vector<Dot> InkFirst(const QImage& patch) {
    std::vector<Dot> ink;
    std::vector<Dot> ground;
    const QRgb corner = patch.pixel(0, 0);
    for (int y = 0; y < patch.height(); ++y)
        for (int x = 0; x < patch.width(); ++x) {
            const QRgb colour = patch.pixel(x, y);
            (colour == corner ? ground : ink).push_back({x, y, colour});
        }
    ink.insert(ink.end(), ground.begin(), ground.end());
    return ink;
}

bool MatchesAt(const QImage& shot, const std::vector<Dot>& patch, int x, int y, int allowed) {
    int misses = 0;
    for (const Dot& d : patch) {
        const QRgb seen = reinterpret_cast<const QRgb*>(shot.constScanLine(y + d.y))[x + d.x];
        if (!Close(seen, d.colour) && ++misses > allowed) return false;
    }
    return true;
}

QImage TextPatch(const QString& text, const QFont& font, const QColor& ink, const QColor& ground) {
    const QFontMetrics metrics(font);
    QImage patch(metrics.horizontalAdvance(text), metrics.height(), QImage::Format_RGB32);
    patch.fill(ground);
    QPainter painter(&patch);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QPoint(0, metrics.ascent()), text);
    return patch;
}

QImage ViewTextPatch(const QString& text) {
    const QTreeWidget view;
    return TextPatch(text, view.font(), view.palette().color(QPalette::Text), view.palette().color(QPalette::Base));
}

QImage SelectedPatch(const QString& text) {
    const QTreeWidget view;
    return TextPatch(text, view.font(), view.palette().color(QPalette::HighlightedText),
                     view.palette().color(QPalette::Highlight));
}

QImage LabelPatch(const QString& text) {
    const QLabel label;
    return TextPatch(text, label.font(), label.palette().color(QPalette::WindowText),
                     label.palette().color(QPalette::Window));
}

QImage PasswordPatch(int count) {
    QLineEdit field;
    field.setEchoMode(QLineEdit::Password);
    const QChar mask(field.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, &field));
    return TextPatch(QString(count, mask), field.font(), field.palette().color(QPalette::Text),
                     field.palette().color(QPalette::Base));
}

QImage WarningPatch() {
    const QLabel label;
    const QPixmap mark = tessaline::desktop::WarningMark(*label.style());
    QImage patch(mark.size(), QImage::Format_RGB32);
    patch.fill(label.palette().color(QPalette::Window));
    QPainter painter(&patch);
    painter.drawPixmap(0, 0, mark);
    return patch;
}

// The patch the arguments ask for, or nothing when they make no sense.
std::optional<QImage> PatchFor(const QString& kind, const QStringList& rest) {
    if (kind == QLatin1String("--warning") && rest.isEmpty()) return WarningPatch();
    if (rest.size() != 1) return std::nullopt;
    if (kind.isEmpty()) return ViewTextPatch(rest[0]);
    if (kind == QLatin1String("--selected")) return SelectedPatch(rest[0]);
    if (kind == QLatin1String("--label")) return LabelPatch(rest[0]);
    bool ok = false;
    const int count = rest[0].toInt(&ok);
    if (kind == QLatin1String("--password") && ok && count > 0 && count <= 256) return PasswordPatch(count);
    return std::nullopt;
}

int Usage(const char* self) {
    std::fprintf(stderr, "usage: %s [--bottom ROWS] [--selected|--label|--password|--warning] SCREENSHOT.png [TEXT|COUNT]\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    int bottom = 0;
    if (args.size() >= 2 && args[0] == QLatin1String("--bottom")) {
        bottom = args[1].toInt();
        if (bottom <= 0) return Usage(argv[0]);
        args = args.mid(2);
    }
    QString kind;
    if (!args.isEmpty() && args[0].startsWith(QLatin1String("--"))) kind = args.takeFirst();
    if (args.isEmpty()) return Usage(argv[0]);
    const QString file = args.takeFirst();
    const std::optional<QImage> patch = PatchFor(kind, args);
    if (!patch || patch->isNull()) return Usage(argv[0]);

    const QImage shot = QImage(file).convertToFormat(QImage::Format_RGB32);
    if (shot.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
        return 2;
    }
    const QString what = args.isEmpty() ? kind : kind + QLatin1Char(' ') + args[0];
    const int allowed = static_cast<int>(patch->width() * patch->height() * kAllowedMisses);
    const std::vector<Dot> dots = InkFirst(*patch);
    const int top = bottom > 0 ? std::max(0, shot.height() - bottom) : 0;
    for (int y = top; y + patch->height() <= shot.height(); ++y)
        for (int x = 0; x + patch->width() <= shot.width(); ++x)
            if (MatchesAt(shot, dots, x, y, allowed)) {
                std::printf("found \"%s\" at %d,%d\n", qPrintable(what.trimmed()), x, y);
                return 0;
            }
    std::fprintf(stderr, "\"%s\" is not in %s\n", qPrintable(what.trimmed()), qPrintable(file));
    return 1;
}
