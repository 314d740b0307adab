/*
 * Rasterises SVG data into a transparent pixmap scaled by a device pixel ratio, so the picture
 * keeps its logical size on dense screens.
 */
#include "svg/SvgPicture.h"

#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

namespace ombrix::ui {

QPixmap RenderSvg(const QByteArray& svg, qreal ratio, QSize size) {
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    if (size.isEmpty()) size = renderer.defaultSize();
    if (size.isEmpty()) return {};
    // Each side is rounded up; for example, 25×25 at ratio 1.5 gives 38×38 pixels.
    const QSize pixels(static_cast<int>(std::ceil(size.width() * ratio)),
                       static_cast<int>(std::ceil(size.height() * ratio)));
    QPixmap pix(pixels);
    pix.fill(Qt::transparent);
    {
        QPainter p(&pix);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(pixels)));
    }
    pix.setDevicePixelRatio(ratio);
    return pix;
}

}  // namespace ombrix::ui
