/*
 * Switches the whole application to the Fusion style with a fixed dark palette, but only while
 * OMBRIX_SCREENSHOT_THEME is "dark".
 */
#include "uibase/ReviewTheme.h"

#include <QApplication>
#include <QStyleFactory>

namespace ombrix::ui {

// Every role gets a colour so no light default from the style shows through. In the Disabled
// group, the three text roles are greyed to dim and Base matches the window colour.
QPalette DarkPalette() {
    const QColor window(0x2B, 0x2B, 0x2B), base(0x1E, 0x1E, 0x1E), text(0xE6, 0xE6, 0xE6),
        button(0x35, 0x35, 0x35), dim(0x80, 0x80, 0x80), highlight(0x3D, 0x7A, 0xC7);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, button);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dim);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x4A, 0x4A, 0x4A));
    p.setColor(QPalette::Midlight, QColor(0x3F, 0x3F, 0x3F));
    p.setColor(QPalette::Mid, QColor(0x24, 0x24, 0x24));
    p.setColor(QPalette::Dark, QColor(0x19, 0x19, 0x19));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x6C, 0xA8, 0xF0));
    p.setColor(QPalette::LinkVisited, QColor(0xA8, 0x8C, 0xF0));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dim);
    p.setColor(QPalette::Disabled, QPalette::Base, window);
    return p;
}

bool ApplyReviewTheme() {
    // The variable is checked before the once-only guard, so the function returns false whenever
    // it is not "dark", even after the theme has been applied.
    if (qEnvironmentVariable("OMBRIX_SCREENSHOT_THEME") != QLatin1String("dark")) return false;
    // Once: a second style change would re-polish the windows with the style's
    // own light palette, and those with style sheets keep it.
    static bool applied = false;
    if (applied) return true;
    applied = true;
    // Fusion takes the palette whole on every platform; a native style may draw with its own
    // colours instead.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(DarkPalette());
    return true;
}

}  // namespace ombrix::ui
