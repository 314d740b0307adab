// The program's icon in the desktop's system tray: the presence state's
// picture, the caption as its tip, the tray menu, and a double click that
// asks for the window. Without a tray on the desktop (or when not wanted) it
// only keeps the state's picture name.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

class QMenu;
class QSystemTrayIcon;

namespace ombrix::ui {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(QObject* parent = nullptr);

    // Puts the icon in the tray with menu, when wanted and the desktop has a tray.
    void Create(bool wanted, QMenu* menu);
    bool Shown() const { return icon_ != nullptr; }
    void SetState(std::uint8_t state);
    // The picture of the last state set.
    QString IconFile() const { return iconFile_; }
    QString TipText() const;
    void UpdateTip();
    void Hide();

signals:
    void showWindowRequested();

private:
    QSystemTrayIcon* icon_ = nullptr;
    QString iconFile_;
};

}  // namespace ombrix::ui
