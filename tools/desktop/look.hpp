#pragma once
// How the desktop host marks what went wrong: the style's warning icon, and text in a red that
// reads on the palette's window colour, light or dark.

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QStyle>

namespace tessaline::desktop {

inline QIcon WarningIcon(const QStyle& style) { return style.standardIcon(QStyle::SP_MessageBoxWarning); }

// The icon at the style's small size, as the status line and the list's notice show it.
inline QPixmap WarningMark(const QStyle& style) {
    const int size = style.pixelMetric(QStyle::PM_SmallIconSize);
    return WarningIcon(style).pixmap(QSize(size, size));
}

inline QColor ErrorColour(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() > 128 ? QColor(0xb0, 0x00, 0x20) : QColor(0xff, 0x80, 0x80);
}

// Error text in the error colour, any other in the palette's own.
inline void SetErrorTone(QLabel* label, bool error) {
    QPalette own;  // no role set: every colour comes from the parent
    if (error) own.setColor(QPalette::WindowText, ErrorColour(label->palette()));
    label->setPalette(own);
}

}  // namespace tessaline::desktop
