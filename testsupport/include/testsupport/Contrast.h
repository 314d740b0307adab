// Contrast of what a widget drew, measured on its pixels (WCAG relative luminance),
// for tests that check a theme: header only, for test programs that use Qt.
#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <cmath>

namespace testsupport {

inline double Luminance(QColor c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

inline double Contrast(QColor a, QColor b) {
    double la = Luminance(a), lb = Luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// The commonest colour of a region: what its text or mark is drawn on.
inline QColor Background(const QImage& image, QRect r) {
    QHash<QRgb, int> count;
    r = r.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++count[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = count.cbegin(); it != count.cend(); ++it)
        if (it.value() > most) most = it.value(), best = it.key();
    return QColor(best);
}

// The strongest contrast any pixel of the region has against its background: the
// ink's own colour where glyphs or marks are drawn solid. 1 for an empty region.
inline double InkContrast(const QImage& image, QRect r) {
    const QColor bg = Background(image, r);
    double best = 1;
    r = r.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            best = std::max(best, Contrast(QColor(image.pixel(x, y)), bg));
    return best;
}

}  // namespace testsupport
