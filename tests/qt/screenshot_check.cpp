// Looks for a text in a screenshot: renders it as an item view draws it (the view's font, its
// text colour on its base colour) and searches the image for that patch of pixels.
//
//   tessaline_screenshot_check SCREENSHOT.png TEXT     exit 0 found, 1 not found, 2 usage

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>

namespace {

// Pixels that may differ by more than a little, out of the patch, before it counts as absent.
constexpr double kAllowedMisses = 0.03;
constexpr int kTolerance = 48;

bool Close(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= kTolerance && std::abs(qGreen(a) - qGreen(b)) <= kTolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= kTolerance;
}

bool MatchesAt(const QImage& shot, const QImage& patch, int x, int y, int allowed) {
    int misses = 0;
    for (int py = 0; py < patch.height(); ++py) {
        const auto* s = reinterpret_cast<const QRgb*>(shot.constScanLine(y + py)) + x;
        const auto* p = reinterpret_cast<const QRgb*>(patch.constScanLine(py));
        for (int px = 0; px < patch.width(); ++px)
            if (!Close(s[px], p[px]) && ++misses > allowed) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SCREENSHOT.png TEXT\n", argv[0]);
        return 2;
    }
    const QImage shot = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGB32);
    if (shot.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const QString text = QString::fromUtf8(argv[2]);
    QTreeWidget view;
    const QFontMetrics metrics(view.font());
    QImage patch(metrics.horizontalAdvance(text), metrics.height(), QImage::Format_RGB32);
    patch.fill(view.palette().color(QPalette::Base));
    {
        QPainter painter(&patch);
        painter.setFont(view.font());
        painter.setPen(view.palette().color(QPalette::Text));
        painter.drawText(QPoint(0, metrics.ascent()), text);
    }
    const int allowed = static_cast<int>(patch.width() * patch.height() * kAllowedMisses);
    for (int y = 0; y + patch.height() <= shot.height(); ++y)
        for (int x = 0; x + patch.width() <= shot.width(); ++x)
            if (MatchesAt(shot, patch, x, y, allowed)) {
                std::printf("found \"%s\" at %d,%d\n", argv[2], x, y);
                return 0;
            }
    std::fprintf(stderr, "\"%s\" is not in %s\n", argv[2], argv[1]);
    return 1;
}
