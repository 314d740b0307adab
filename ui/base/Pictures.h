// Skin pictures, icons and cursors. They come from the resource module
// "Ombrix.epr" beside the program ("images/<name>.png"); a file of the same
// name in the program's "images" folder replaces the built-in one, so a skin
// can be changed without rebuilding.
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
    static QPixmap Get(const QString& name);
    static QIcon Icon(const QString& name);
    // The hand cursor "CUR_HAND".
    static QCursor HandCursor();
    // Names asked for that could not be found (for tests).
    static QStringList Missing();
};

}  // namespace ombrix::ui
