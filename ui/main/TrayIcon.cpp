/*
 * Wraps a QSystemTrayIcon that exists only after Create succeeds. Until then SetState still
 * records the state's icon file, and the tip, hide and show calls do nothing.
 */
#include "TrayIcon.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include "WindowRules.h"
#include "helpers/AppHelpers.h"
#include "uibase/Pictures.h"

namespace ombrix::ui {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
    setObjectName("trayIconHolder");
}

void TrayIcon::Create(bool wanted, QMenu* menu) {
    // A second call, or one made without a tray, changes nothing, so the first menu given stays.
    if (icon_ || !wanted || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    icon_ = new QSystemTrayIcon(this);
    icon_->setObjectName("TrayIcon");
    icon_->setContextMenu(menu);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick) emit showWindowRequested();
    });
}

void TrayIcon::SetState(std::uint8_t state) {
    // Stored before the check so that IconFile answers even when no tray icon was made.
    iconFile_ = TrayIconForState(state);
    if (!icon_) return;
    icon_->setIcon(Pictures::Icon(iconFile_));
    icon_->setToolTip(TipText());
    icon_->show();
}

QString TrayIcon::TipText() const {
    return QString::fromStdString(TrayTip(AppCaption()));
}

void TrayIcon::UpdateTip() {
    if (icon_) icon_->setToolTip(TipText());
}

void TrayIcon::Hide() {
    if (icon_) icon_->hide();
}

}  // namespace ombrix::ui
