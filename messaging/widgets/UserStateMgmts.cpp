/*
 * Drives the own-presence block of the host's window: a picture, a caption, a state label and a
 * button that pops up a menu of states. The constructor places every control that is set and
 * builds the menu. Choosing an item calls SetState, which redraws the picture and the label and
 * then reports the change through the callback.
 */
#include "parlovine_widgets/UserStateMgmts.h"

#include <QAbstractButton>
#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QWidget>

#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ParlovineUtils.h"

namespace parlovine {
namespace {

// The cells hold the program's widgets.
QWidget* Widget(void* cell) {
    // A cell may be null, and every caller tests the result before touching the widget.
    return static_cast<QWidget*>(cell);
}

}  // namespace

void TUserStateMgmt::SetLabel(QWidget* label, const std::u16string& text) {
    if (label != nullptr) host_.SetLabelCaption(label, text.c_str());
}

void TUserStateMgmt::SetFontColorStyle(QWidget* w, int32_t color, uint8_t style) {
    if (w != nullptr) host_.SetFontColorStyle(w, color, style);
}

TUserStateMgmt::TUserStateMgmt(const TParlovineHost& host, const ParlovineControls& controls,
                               StateChangedFn onStateChanged)
    : host_(host), controls_(controls), onStateChanged_(std::move(onStateChanged)) {
    BuildControls();
}

TUserStateMgmt::~TUserStateMgmt() {
    // The menu is the context of the button connection: deleting it lets go of
    // the host's button.
    menu_.reset();
}

int32_t TUserStateMgmt::StateText(uint8_t state, bool isFriend) {
    return PresenceTextId(state, isFriend);
}

int TUserStateMgmt::StateImageIndex(uint8_t state) {
    return static_cast<int>(PresencePicture(state));
}

const char* TUserStateMgmt::StatePicture48(uint8_t state) {
    // An unknown code keeps the picture shown.
    return PresenceRow(state) ? kPresencePictures48[static_cast<size_t>(StateImageIndex(state))]
                              : nullptr;
}

void TUserStateMgmt::ShowPicture(uint8_t state) {
    auto* picture = qobject_cast<QLabel*>(Widget(controls_.StatePicture));
    const char* file = StatePicture48(state);
    // The shown pixmap stays as it was when the control is not a QLabel, the state is unknown, or
    // the file fails to load.
    if (picture == nullptr || file == nullptr) return;
    QPixmap pixmap;
    if (LoadPicture(file, pixmap)) picture->setPixmap(pixmap);
}

void TUserStateMgmt::BuildControls() {
    QWidget* const picture = Widget(controls_.StatePicture);
    QWidget* const caption = Widget(controls_.CaptionLabel);
    if (picture != nullptr) {
        ShowPicture(kStateOffline);
        picture->move(4, 20);
        picture->show();
    }
    auto* button = qobject_cast<QAbstractButton*>(Widget(controls_.StateButton));
    if (button != nullptr) {
        QPixmap normal;
        if (LoadPicture("status_button.bmp", normal)) button->setIcon(QIcon(normal));
    }
    if (caption != nullptr) {
        SetFontColorStyle(caption, 0x848284, 1);
        SetLabel(caption, LangStr(4026));
        caption->adjustSize();
        // With a 48-pixel picture, or none, the caption starts at 4 + 48 + 24 = 76. The state
        // label then goes 16 further right, at 92, one pixel below the caption; that is also its
        // fallback position.
        int left = 4 + (picture ? picture->width() : 48) + 24;
        caption->move(left, 20);
        caption->show();
    }
    if (auto* label = Widget(controls_.StateLabel)) {
        SetLabel(label, LangStr(4027));
        SetFontColorStyle(label, 0, 1);
        int left = caption ? caption->x() + 16 : 92;
        int top = caption ? caption->y() + caption->height() + 1 : 40;
        label->move(left, top);
        label->show();
    }
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName("mnuUserState");
    // Only rows marked InMenu get an item. Each item keeps its row index as data, which
    // RefreshTexts and the handler use to find the state again.
    for (uint8_t s = 0; s < kPresenceTable.size(); ++s) {
        if (!kPresenceTable[s].InMenu) continue;
        QAction* item = menu_->addAction(QString());
        item->setObjectName(QStringLiteral("mnuState%1").arg(s));
        item->setData(s);
        QPixmap icon;
        if (LoadPicture(kPresenceIcons[static_cast<size_t>(StateImageIndex(s))], icon))
            item->setIcon(QIcon(icon));
        // With the menu as the connection's context, the handler cannot run once the destructor
        // frees the menu. A menu choice passes flag 1 on to the callback.
        QObject::connect(item, &QAction::triggered, menu_.get(), [this, s] { SetState(s, 1); });
    }
    // The items were made without text; this call gives them and both labels their captions.
    RefreshTexts();
    if (button != nullptr) {
        if (auto* label = Widget(controls_.StateLabel))
            button->move(label->x() - button->width() - 2, label->y());
        button->setCursor(Qt::PointingHandCursor);
        button->show();
        QObject::connect(button, &QAbstractButton::clicked, menu_.get(),
                         [this] { StateButtonClick(); });
    }
}

void TUserStateMgmt::RefreshTexts() {
    SetLabel(Widget(controls_.CaptionLabel), LangStr(4026));
    if (menu_) {
        for (QAction* item : menu_->actions()) {
            auto s = static_cast<uint8_t>(item->data().toInt());
            const TPresenceRow* row = PresenceRow(s);
            item->setText(QString::fromStdU16String(LangStr(StateText(s, false)) +
                                                    (row ? row->Mnemonic : u"")));
        }
    }
    SetLabel(Widget(controls_.StateLabel), LangStr(StateText(state_, false)));
}

void TUserStateMgmt::StateButtonClick() {
    auto* button = Widget(controls_.StateButton);
    if (button == nullptr || !menu_) return;
    // The menu opens at the button's left edge, 2 pixels below its bottom, in screen coordinates.
    menu_->popup(button->mapToGlobal(QPoint(0, button->height() + 2)));
}

void TUserStateMgmt::SetState(uint8_t state, uint8_t flag) {
    // The picture changes only when the host has a resource module and the state is at most 8. The
    // stored state, the label and the callback are updated either way.
    if (host_.ResModule() != nullptr && state <= 8) ShowPicture(state);
    state_ = state;
    SetLabel(Widget(controls_.StateLabel), LangStr(StateText(state, false)));
    if (onStateChanged_) onStateChanged_(state, flag);
}

}  // namespace parlovine
