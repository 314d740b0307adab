/*
 * Shows the program's message boxes and its start-up failures as QMessageBox dialogs.
 * ShowMessageBox takes the icon from the high four bits of flags and the button set from the low
 * four, then maps the button clicked back to the program's kId result codes.
 */
#include "uibase/QtMessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>

#include "uibase/UiText.h"

namespace ombrix::ui {

bool HasScreen() {
    const QString platform = QGuiApplication::platformName();
    // Both platform names are Qt's windowless backends, where a dialog could never be seen.
    return platform != "offscreen" && platform != "minimal";
}

std::unique_ptr<QMessageBox> StartFailureBox(const std::string& text, bool screen) {
    if (!screen) return nullptr;
    auto box = std::make_unique<QMessageBox>();
    box->setObjectName("StartFailure");
    box->setIcon(QMessageBox::Critical);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QString::fromStdString(AppCaption()));
    box->setText(QString::fromStdString(text));
    box->setStandardButtons(QMessageBox::Ok);
    return box;
}

void ReportStartFailure(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", AppCaption().c_str(), text.c_str());
    // The message always reaches stderr first; the box comes from the default screen check and is
    // skipped where none can be seen.
    if (auto box = StartFailureBox(text)) box->exec();
}

int ShowMessageBox(QWidget* owner, const std::string& text, const std::string& title,
                   unsigned flags) {
    // Without an owner, the active window parents the box so it stays over it.
    QMessageBox box(owner ? owner : QApplication::activeWindow());
    box.setObjectName("MessageBox");
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(text));
    // What a box says can be copied (an address to open by hand, an error to quote).
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Only the icon bits are compared, so kMbIconError combined with any button kind still selects
    // Critical.
    switch (flags & 0xF0) {
        case kMbIconError:
            box.setIcon(QMessageBox::Critical);
            break;
        case kMbIconQuestion:
            box.setIcon(QMessageBox::Question);
            break;
        case kMbIconWarning:
            box.setIcon(QMessageBox::Warning);
            break;
        case kMbIconInformation:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    const unsigned kind = flags & 0x0F;
    QPushButton* second = nullptr;
    if (kind == kMbYesNo) {
        QPushButton* yes = box.addButton(QMessageBox::Yes);
        second = box.addButton(QMessageBox::No);
        box.setDefaultButton((flags & kMbDefButton2) ? second : yes);
        box.exec();
        // Any way of closing other than Yes, such as Escape or the title-bar close, counts as No.
        return box.clickedButton() == yes ? kIdYes : kIdNo;
    }
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    if (kind == kMbOkCancel) {
        second = box.addButton(QMessageBox::Cancel);
        box.setDefaultButton((flags & kMbDefButton2) ? second : ok);
    }
    box.exec();
    // With OK alone, second stays null and every outcome is kIdOk. With OK and Cancel, anything
    // but OK gives kIdCancel.
    return box.clickedButton() == ok || !second ? kIdOk : kIdCancel;
}

}  // namespace ombrix::ui
