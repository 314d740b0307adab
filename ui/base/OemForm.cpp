/*
 * Lets OEM settings change named Qt objects through the IOemComponent interface. QtOemForm looks a
 * name up case-insensitively, first on the root and then among all its descendants, and wraps the
 * match in a Component kept under that name. Component sets geometry, visibility, enabled state
 * and caption from property names, which are also compared case-insensitively. It answers false
 * for an unknown property, an unsuitable object or an object already destroyed.
 */
#include "uibase/OemForm.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QWidget>

namespace ombrix::ui {

namespace {

// Case-insensitive, so "left" and "LEFT" both match "Left".
bool Is(const std::string& key, const char* name) {
    return QString::fromStdString(key).compare(name, Qt::CaseInsensitive) == 0;
}

class Component : public IOemComponent {
public:
    explicit Component(QObject* o) : object_(o) {}

    bool SetIntegerProperty(const std::string& name, std::int32_t v) override {
        // QPointer turns null once the object is destroyed, so a stale component fails the cast
        // and returns false.
        auto* w = qobject_cast<QWidget*>(object_.data());
        if (!w) return false;
        // Left and Top move the rectangle and keep its size, while Width and Height keep its
        // corner. For example, (10,20,100,30) with Width 50 becomes (10,20,50,30).
        QRect g = w->geometry();
        if (Is(name, "Left"))
            g.moveLeft(v);
        else if (Is(name, "Top"))
            g.moveTop(v);
        else if (Is(name, "Width"))
            g.setWidth(v);
        else if (Is(name, "Height"))
            g.setHeight(v);
        else
            return false;
        w->setGeometry(g);
        return true;
    }
    bool SetBooleanProperty(const std::string& name, bool v) override {
        if (auto* a = qobject_cast<QAction*>(object_.data())) {
            if (Is(name, "Visible"))
                a->setVisible(v);
            else if (Is(name, "Enabled"))
                a->setEnabled(v);
            else
                return false;
            return true;
        }
        if (auto* w = qobject_cast<QWidget*>(object_.data())) {
            if (Is(name, "Visible"))
                w->setVisible(v);
            else if (Is(name, "Enabled"))
                w->setEnabled(v);
            else
                return false;
            return true;
        }
        return false;
    }
    bool SetStringProperty(const std::string& name, const std::string& v) override {
        if (!Is(name, "Caption")) return false;
        const QString text = QString::fromStdString(v);
        // The order decides the target: a top-level QLabel gets its text set, not its window
        // title.
        if (auto* a = qobject_cast<QAction*>(object_.data()))
            a->setText(text);
        else if (auto* l = qobject_cast<QLabel*>(object_.data()))
            l->setText(text);
        else if (auto* b = qobject_cast<QAbstractButton*>(object_.data()))
            b->setText(text);
        else if (auto* w = qobject_cast<QWidget*>(object_.data()); w && w->isWindow())
            w->setWindowTitle(text);
        else
            return false;
        return true;
    }

private:
    QPointer<QObject> object_;
};

}  // namespace

QtOemForm::QtOemForm(QObject* root, std::string className)
    : root_(root), className_(std::move(className)) {}

QtOemForm::~QtOemForm() = default;

IOemComponent* QtOemForm::FindComponent(const std::string& name) {
    if (!root_) return nullptr;
    const QString n = QString::fromStdString(name);
    QObject* o = root_->objectName().compare(n, Qt::CaseInsensitive) == 0 ? root_.data() : nullptr;
    if (!o) {
        for (QObject* c : root_->findChildren<QObject*>()) {
            if (c->objectName().compare(n, Qt::CaseInsensitive) == 0) {
                o = c;
                break;
            }
        }
    }
    if (!o) return nullptr;
    // A new Component replaces any earlier one stored under the same name, which destroys the
    // pointer returned by that earlier call.
    auto& slot = components_[name];
    slot = std::make_unique<Component>(o);
    return slot.get();
}

}  // namespace ombrix::ui
