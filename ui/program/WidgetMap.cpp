/*
 * Publishes, on a repeating timer, a text snapshot of each visible top-level window, its visible
 * named widgets, the top rows of its tree widgets and the entries of its menu bars and open popup
 * menus. Each entry is one line holding a name, a screen rectangle and a text. The constructor
 * starts the timer, and each tick calls WriteNow, which writes what Describe returns into the file
 * through QSaveFile, so a reader never sees a half-written file. Describe is static and reads only
 * QApplication's widget list, so it can also be called without a timer running.
 */
#include "WidgetMap.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSaveFile>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

namespace ombrix::ui {

namespace {

// Spaces replace newlines and every '&' is dropped, so each entry stays on one line; for example
// "&File" becomes "File". The text comes last, so a reader can split off the first five fields at
// spaces and take the rest, spaces included, as the text.
QString Line(const QString& name, const QRect& r, QString text) {
    text.replace('\n', ' ').replace('&', "");
    return QString("%1 %2 %3 %4 %5 %6\n")
        .arg(name)
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height())
        .arg(text);
}

// Only the corner is mapped to global coordinates; the size is kept as it is, so the rectangle
// must be local to w.
QRect OnScreen(const QWidget* w, const QRect& local) {
    return QRect(w->mapToGlobal(local.topLeft()), local.size());
}

}  // namespace

// The timer is a child of this object and is deleted with it. The first file is written after one
// interval, not during construction.
WidgetMap::WidgetMap(QString file, int intervalMs) : file_(std::move(file)) {
    timer_ = new QTimer(this);
    timer_->setInterval(intervalMs);
    connect(timer_, &QTimer::timeout, this, [this] { WriteNow(); });
    timer_->start();
}

QString WidgetMap::Describe() {
    QString out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        // A window's line ends with its window-system id, for focusing it.
        out += Line("window:" + top->objectName(), top->frameGeometry(),
                    QString::number(top->winId()));
        QList<QWidget*> widgets = top->findChildren<QWidget*>();
        // findChildren does not return the window itself, so it is prepended here; a window that
        // has an object name then also gets a plain widget line.
        widgets.prepend(top);
        for (QWidget* w : widgets) {
            // isVisible is false when any ancestor is hidden, so widgets on hidden pages are
            // skipped too. Unnamed widgets are skipped even when they show.
            if (!w->isVisible() || w->objectName().isEmpty()) continue;
            QString text;
            if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
            // Only one of these three casts can match a given widget. For any other widget type
            // the text stays empty.
            if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
            // What was typed, except where it is hidden (passwords).
            if (auto* e = qobject_cast<QLineEdit*>(w); e && e->echoMode() == QLineEdit::Normal)
                text = e->text();
            out += Line(w->objectName(), OnScreen(w, w->rect()), text);
            // A tree's top rows (the friend groups) as "item:<tree>", in order.
            if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
                for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                    QTreeWidgetItem* item = tree->topLevelItem(i);
                    // visualItemRect is relative to the viewport, not to the tree, which is why
                    // the viewport is the widget that gets mapped to the screen.
                    const QRect r = tree->visualItemRect(item);
                    out += Line("item:" + w->objectName(), OnScreen(tree->viewport(), r),
                                item->text(0));
                }
            }
        }
        // Menu entries by their object names (menus on the bar and open popups).
        auto entries = [&out](QWidget* holder, const QList<QAction*>& actions, auto geometry) {
            for (QAction* a : actions) {
                const QRect r = geometry(a);
                // Entries whose geometry is empty are skipped, along with separators and hidden
                // actions, so every written rectangle has a size.
                if (a->isSeparator() || !a->isVisible() || r.isEmpty()) continue;
                // A submenu's action that has no object name of its own takes its menu's name;
                // otherwise the action's name is used, even when it is empty.
                const QString name = a->objectName().isEmpty() && a->menu()
                                         ? a->menu()->objectName()
                                         : a->objectName();
                out += Line("action:" + name, OnScreen(holder, r), a->text());
            }
        };
        // Popup entries come only from a top-level widget that is itself a QMenu; menu bars are
        // found among the window's children.
        if (auto* menu = qobject_cast<QMenu*>(top))
            entries(menu, menu->actions(), [menu](QAction* a) { return menu->actionGeometry(a); });
        for (QMenuBar* bar : top->findChildren<QMenuBar*>())
            entries(bar, bar->actions(), [bar](QAction* a) { return bar->actionGeometry(a); });
    }
    return out;
}

void WidgetMap::WriteNow() {
    QSaveFile f(file_);
    // If the file cannot be opened, this tick writes nothing and the previous file stays; the next
    // tick tries again.
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(Describe().toUtf8());
    // commit replaces the target with the completed temporary file. If the commit fails, the
    // earlier file is left in place.
    f.commit();
}

}  // namespace ombrix::ui
