#pragma once

#include <QByteArray>
#include <QPixmap>
#include <QSize>

namespace ombrix::ui {

// svg drawn at size (empty: its own) times ratio, carrying that ratio; null when
// it is no SVG or has no size.
QPixmap RenderSvg(const QByteArray& svg, qreal ratio, QSize size = {});

}  // namespace ombrix::ui
