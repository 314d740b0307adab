/*
 * Small clickable widgets built on labels, a plain widget, an abstract button and a tree widget.
 * JxImageButton switches among up, enter and down pictures as the pointer enters, presses and
 * leaves, and resizes itself to each one. ClickLabel and ClickPanel only report a left-button
 * release inside them. JxInvertButton toggles between an on and an off picture, and an optional
 * changing_ callback can refuse the change. BmpButton paints an up, down or disabled picture
 * fetched by name from Pictures, at that picture's size. JxTreeViewEx adds a mouse-down signal
 * carrying the modifiers and a double-click flag, and a signal for an abandoned edit.
 */
#include "uibase/JxControls.h"

#include <QMouseEvent>
#include <QPainter>

#include "uibase/Pictures.h"

namespace ombrix::ui {

JxImageButton::JxImageButton(QWidget* parent) : QLabel(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
}

// Returns a reference so SetBmp can assign through it; Up, and any value not listed, falls through
// to up_.
QPixmap& JxImageButton::Bmp(Shown which) {
    switch (which) {
        case Shown::Enter:
            return enter_;
        case Shown::Down:
            return down_;
        case Shown::Up:
            break;
    }
    return up_;
}

void JxImageButton::SetBmp(Shown which, const QPixmap& p) {
    Bmp(which) = p;
    // A changed picture that is on show is shown at once.
    if (which == shown_) {
        setPixmap(p);
        adjustSize();
    }
}

// The label resizes to each picture, so pictures of different sizes make the widget change size as
// the state changes.
void JxImageButton::Show(Shown which) {
    if (which == shown_) return;
    shown_ = which;
    setPixmap(Bmp(which));
    adjustSize();
}

void JxImageButton::enterEvent(QEnterEvent* e) {
    Show(Shown::Enter);
    QLabel::enterEvent(e);
}

void JxImageButton::leaveEvent(QEvent* e) {
    Show(Shown::Up);
    QLabel::leaveEvent(e);
}

// The press shows Down and reports mouseDown for any button, but only a left release can emit
// clicked.
void JxImageButton::mousePressEvent(QMouseEvent* e) {
    Show(Shown::Down);
    QLabel::mousePressEvent(e);
    emit mouseDown(e->button());
}

void JxImageButton::mouseReleaseEvent(QMouseEvent* e) {
    const QPoint p = e->position().toPoint();
    // A release outside the widget, after dragging away, shows Up and emits no click. For example,
    // x = -3 makes inside false.
    const bool inside = p.x() >= 0 && p.x() <= width() && p.y() >= 0 && p.y() <= height();
    Show(inside ? Shown::Enter : Shown::Up);
    QLabel::mouseReleaseEvent(e);
    if (inside && e->button() == Qt::LeftButton) emit clicked();
}

ClickLabel::ClickLabel(QWidget* parent) : QLabel(parent) {}

void ClickLabel::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    // The click counts only if the release lands inside, so pressing and then dragging out cancels
    // it.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

ClickPanel::ClickPanel(QWidget* parent) : QWidget(parent) {}

void ClickPanel::mouseReleaseEvent(QMouseEvent* e) {
    QWidget::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

JxInvertButton::JxInvertButton(QWidget* parent) : QLabel(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void JxInvertButton::SetBmpOn(const QPixmap& p) {
    on_ = p;
    Refresh();
}

void JxInvertButton::SetBmpOff(const QPixmap& p) {
    off_ = p;
    Refresh();
}

void JxInvertButton::Refresh() {
    setPixmap(state_ == isOff ? off_ : on_);
    adjustSize();
}

// Setting the current state again does nothing and emits nothing. The callback can veto by
// clearing canDo, and then the state, picture and signal all stay as they were.
void JxInvertButton::SetState(State s) {
    if (s == state_) return;
    bool canDo = true;
    if (changing_) changing_(s, canDo);
    if (!canDo) return;
    state_ = s;
    Refresh();
    emit stateChanged(s);
}

void JxInvertButton::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    // clicked comes before the toggle, so a handler connected to it still sees the old state.
    emit clicked();
    SetState(state_ == isOn ? isOff : isOn);
}

void JxInvertButton::mouseDoubleClickEvent(QMouseEvent* e) {
    // A double-click toggles like a click, with no check that the pointer is inside.
    QLabel::mouseDoubleClickEvent(e);
    if (e->button() != Qt::LeftButton) return;
    emit clicked();
    SetState(state_ == isOn ? isOff : isOn);
}

BmpButton::BmpButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void BmpButton::LoadPictures(const QString& name, bool withDisabled) {
    // Pictures::Get ignores the extension. For the name "key1" it reads key1, key1_down and, if
    // asked, key1_disable; otherwise the up picture doubles as the disabled one.
    const QPixmap up = Pictures::Get(name + ".bmp");
    SetPictures(up, Pictures::Get(name + "_down.bmp"),
                withDisabled ? Pictures::Get(name + "_disable.bmp") : up);
}

void BmpButton::SetPictures(const QPixmap& up, const QPixmap& down, const QPixmap& disabled) {
    up_ = up;
    down_ = down;
    disabled_ = disabled;
    // The size is fixed to the up picture, so layouts cannot stretch the button.
    setFixedSize(sizeHint());
    update();
}

QSize BmpButton::sizeHint() const {
    // Logical size, not pixel size: a 48×48 pixmap at ratio 2 gives 24×24. With no picture the
    // button is 24×24.
    return up_.isNull() ? QSize(24, 24) : up_.deviceIndependentSize().toSize();
}

void BmpButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Disabled wins over pressed, and a checked button shows its down picture.
    const QPixmap& pix = !isEnabled() ? disabled_ : (isDown() || isChecked()) ? down_ : up_;
    if (!pix.isNull()) p.drawPixmap(rect(), pix);
    if (!text().isEmpty()) {
        p.setPen(isEnabled() ? palette().color(QPalette::ButtonText)
                             : palette().color(QPalette::Mid));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
    if (hasFocus()) {
        // The pictures have no focused look of their own: a ring in the two
        // selection colours, which stand apart from each other under any
        // palette, shows on light and dark pictures alike.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette().color(QPalette::Highlight), 3));
        p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
        p.setPen(QPen(palette().color(QPalette::HighlightedText), 1));
        p.drawRoundedRect(QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5), 3, 3);
    }
}

JxTreeViewEx::JxTreeViewEx(QWidget* parent) : QTreeWidget(parent) {}

void JxTreeViewEx::mousePressEvent(QMouseEvent* e) {
    // The base class handles the press first, so the selection is already updated when the signal
    // arrives. The false marks it as a single press.
    QTreeWidget::mousePressEvent(e);
    if (e->button() == Qt::LeftButton) {
        emit mouseDownEx(e->button(), e->modifiers(), false, e->position().toPoint());
    }
}

void JxTreeViewEx::mouseDoubleClickEvent(QMouseEvent* e) {
    QTreeWidget::mouseDoubleClickEvent(e);
    if (e->button() == Qt::LeftButton) {
        emit mouseDownEx(e->button(), e->modifiers(), true, e->position().toPoint());
    }
}

void JxTreeViewEx::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // The item is read before the base call closes the editor, and it is reported only when the
    // edit was reverted rather than committed.
    QTreeWidgetItem* item = currentItem();
    QTreeWidget::closeEditor(editor, hint);
    if (hint == QAbstractItemDelegate::RevertModelCache) emit cancelEdit(item);
}

}  // namespace ombrix::ui
