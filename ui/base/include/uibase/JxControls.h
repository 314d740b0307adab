// Small picture controls shared by the program and the messaging plug-in: a
// three-picture hover button, a two-state picture button and a tree view with
// an extra mouse event.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QTreeWidget>
#include <functional>

namespace ombrix::ui {

// Shows BmpUp, BmpEnter while the mouse is over it, BmpDown while pressed.
class JxImageButton : public QLabel {
    Q_OBJECT
public:
    enum class Shown { Up, Enter, Down };

    explicit JxImageButton(QWidget* parent = nullptr);

    void SetBmpUp(const QPixmap& p) { SetBmp(Shown::Up, p); }
    void SetBmpEnter(const QPixmap& p) { SetBmp(Shown::Enter, p); }
    void SetBmpDown(const QPixmap& p) { SetBmp(Shown::Down, p); }
    Shown CurrentBmp() const { return shown_; }

signals:
    void mouseDown(Qt::MouseButton button);
    void clicked();

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void SetBmp(Shown which, const QPixmap& p);
    void Show(Shown which);
    QPixmap& Bmp(Shown which);

    QPixmap up_, enter_, down_;
    Shown shown_ = Shown::Up;
};

// A picture that flips between BmpOn and BmpOff on each click (and double click).
class JxInvertButton : public QLabel {
    Q_OBJECT
public:
    enum State { isOn = 0, isOff = 1 };
    // May refuse a change by setting canDo to false.
    using StateChanging = std::function<void(State to, bool& canDo)>;

    explicit JxInvertButton(QWidget* parent = nullptr);

    void SetBmpOn(const QPixmap& p);
    void SetBmpOff(const QPixmap& p);
    State GetState() const { return state_; }
    void SetState(State s);
    void SetOnStateChanging(StateChanging fn) { changing_ = std::move(fn); }

signals:
    void clicked();
    void stateChanged(int state);

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    void Refresh();

    QPixmap on_, off_;
    State state_ = isOn;
    StateChanging changing_;
};

// A label that reports a left click released over it (links, pictures that
// act as buttons).
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(QWidget* parent = nullptr);
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// A plain panel that reports a left click released over it.
class ClickPanel : public QWidget {
    Q_OBJECT
public:
    explicit ClickPanel(QWidget* parent = nullptr);
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// A picture button with up, down and disabled pictures.
class BmpButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit BmpButton(QWidget* parent = nullptr);
    // Loads "<name>.bmp", "<name>_down.bmp" and "<name>_disable.bmp" from the pictures.
    void LoadPictures(const QString& name, bool withDisabled = true);
    void SetPictures(const QPixmap& up, const QPixmap& down, const QPixmap& disabled);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap up_, down_, disabled_;
};

// A tree view that also reports left presses and double clicks after its own
// handling, and an in-place edit that ended without a new text.
class JxTreeViewEx : public QTreeWidget {
    Q_OBJECT
public:
    explicit JxTreeViewEx(QWidget* parent = nullptr);

signals:
    void mouseDownEx(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, bool doubleClick,
                     QPoint pos);
    void cancelEdit(QTreeWidgetItem* item);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
};

}  // namespace ombrix::ui
