// Finding the window a test opened among the application's visible top-level widgets.
#pragma once

#include <QApplication>
#include <QWidget>

namespace ombrix::ui {

// The visible top-level widget of class T with this object name, else null.
template <typename T = QWidget>
T* VisibleTopLevel(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            if (auto* t = qobject_cast<T*>(w)) return t;
    return nullptr;
}

}  // namespace ombrix::ui
