// For tests that drive the program with real input from outside: the screen
// places of the named widgets and menu entries that show, written to a file a
// few times a second. Only made when the environment asks for it.
#pragma once

#include <QObject>
#include <QString>

class QTimer;

namespace ombrix::ui {

class WidgetMap : public QObject {
public:
    // Writes to file (through a temporary beside it, renamed) every interval.
    explicit WidgetMap(QString file, int intervalMs = 200);
    // One line per shown widget: "name x y width height text" (screen
    // coordinates; the text of labels, buttons and edit boxes, never of a
    // password box),
    // "window:name ... id" per window and "action:name ..." per menu entry.
    static QString Describe();
    void WriteNow();

private:
    QString file_;
    QTimer* timer_;
};

}  // namespace ombrix::ui
