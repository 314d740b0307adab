// Skin pictures, icons and cursors. They come from the resource module
// "Ombrix.epr" beside the program: "images/<name>.svg" drawn at the screen's
// device pixel ratio, else "images/<name>.png". A file of the same name in the
// program's "images" folder (.png, .bmp, .ico or .svg) replaces the built-in
// one, so a skin can be changed without rebuilding.
#pragma once

#include <QCursor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace ombrix::ui {

class Pictures {
public:
    // name as the windows name it ("key1.bmp", "status_online_16x16.ico"):
    // the extension is ignored. A missing picture gives a null pixmap (logged once).
    // Drawn pictures carry the screen's device pixel ratio: lay out by
    // deviceIndependentSize(), not size().
    static QPixmap Get(const QString& name);
    // The same at a given device pixel ratio.
    static QPixmap Get(const QString& name, qreal ratio);
    // A large square picture gives an icon drawn at every usual icon size, each
    // when first asked for.
    static QIcon Icon(const QString& name);
    // An SVG drawn at size (empty: its own) times ratio; null when it is no SVG.
    static QPixmap Render(const QByteArray& svg, qreal ratio, QSize size = {});
    // The hand cursor "CUR_HAND".
    static QCursor HandCursor();
    // Names asked for that could not be found (for tests).
    static QStringList Missing();
};

}  // namespace ombrix::ui
