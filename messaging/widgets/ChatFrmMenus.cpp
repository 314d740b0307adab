// The chat window's menus, button pictures, contact buttons and compose font.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontDialog>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>
#include <cmath>
#include <cstring>

#include "ChatFrmLook.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_widgets/ChatFrm.h"
#include "parlovine_widgets/ParlovineUtils.h"
#include "platform/registry.h"

namespace parlovine {

namespace chatfrm {

// The low byte is red, the next is green and the third is blue; the top byte is dropped. For
// example, 0x00FF8000 gives red 0, green 0x80 and blue 0xFF.
QColor FromColourRef(int32_t c) {
    auto v = static_cast<uint32_t>(c);
    return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                  static_cast<int>((v >> 16) & 0xFF));
}

namespace {

// Each channel is scaled to 0..1 and linearised with the sRGB curve, then weighted by how bright
// it looks, so black gives 0 and white gives 1.
double Luminance(const QColor& c) {
    auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

}  // namespace

QColor Readable(const QColor& wanted, const QColor& background, const QColor& fallback) {
    const double a = Luminance(wanted), b = Luminance(background);
    // The ratio runs from 1 to 21. Black on white gives (1 + 0.05) / (0 + 0.05) = 21, and a colour
    // on itself gives 1.
    const double contrast = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    // A ratio of exactly 3.0 still keeps the wanted colour.
    return contrast >= 3.0 ? wanted : fallback;
}

}  // namespace chatfrm

using namespace chatfrm;

namespace {

// A one-colour line drawing that would vanish on the background (a navy icon on
// a dark theme) is drawn in the fallback colour instead, its shape kept.
QPixmap ReadablePicture(const QPixmap& picture, const QColor& background, const QColor& fallback) {
    // The image is converted to ARGB32 first, because the scanline cast below reads each pixel as
    // a QRgb.
    const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    // Each channel is weighted by alpha, so transparent pixels do not pull the average towards
    // their hidden colour.
    double r = 0, g = 0, b = 0, weight = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const double a = qAlpha(line[x]) / 255.0;
            r += qRed(line[x]) * a;
            g += qGreen(line[x]) * a;
            b += qBlue(line[x]) * a;
            weight += a;
        }
    }
    // A picture that is empty or fully transparent has no average, so it is returned as it is and
    // no division by zero happens.
    if (weight <= 0) return picture;
    const QColor average(static_cast<int>(r / weight), static_cast<int>(g / weight),
                         static_cast<int>(b / weight));
    // Readable gives back the wanted colour only when it is readable, so equality here means the
    // picture can be seen as it is.
    if (Readable(average, background, fallback) == average) return picture;
    QPixmap tinted = picture;
    QPainter p(&tinted);
    // SourceIn keeps each pixel's alpha and replaces its colour, so the outline stays and only the
    // ink changes.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), fallback);
    return tinted;
}

}  // namespace

// compose_ and transcript_ must already exist, because their slots and popup are connected here.
// Each caption carries kTextId so that it can be remade from its text number.
void TfrmChat::BuildMenus() {
    menuBar_ = new QMenuBar(this);
    menuBar_->setObjectName("mnuChat");
    auto add = [this](QMenu* menu, const char* name, int32_t textId) {
        auto* a = menu->addAction(Q(LangStr(textId)));
        a->setObjectName(name);
        a->setProperty(kTextId, textId);
        return a;
    };
    QMenu* file = menuBar_->addMenu(Q(LangStr(4057)));
    file->setObjectName("mnuFile");
    // Menu titles are tagged through their menuAction, in the same way as their items.
    file->menuAction()->setProperty(kTextId, 4057);
    actSave_ = add(file, "actSave", 4058);
    actSaveAs_ = add(file, "actSaveAs", 4059);
    QAction* history = add(file, "actHistory", 4060);
    connect(history, &QAction::triggered, this, [this] {
        // Nothing happens when no handler is set or there is no peer yet.
        if (events_.OnShowHistory && Peer() != 0) events_.OnShowHistory(Peer());
    });
    file->addSeparator();
    QAction* close = add(file, "actClose", 4061);
    // These stay disabled until the transcript code shows a message or the recent history. Those
    // paths enable both.
    actSave_->setEnabled(false);
    actSaveAs_->setEnabled(false);
    // Save falls back to SaveAs while there is no earlier file name.
    connect(actSave_, &QAction::triggered, this, [this] { Save(); });
    connect(actSaveAs_, &QAction::triggered, this, [this] { SaveAs(); });
    connect(close, &QAction::triggered, this, [this] { this->close(); });

    mnuEdit_ = menuBar_->addMenu(Q(LangStr(4062)));
    mnuEdit_->setObjectName("mnuEdit");
    mnuEdit_->menuAction()->setProperty(kTextId, 4062);
    actUndo_ = add(mnuEdit_, "actUndo", 4068);
    mnuEdit_->addSeparator();
    actCut_ = add(mnuEdit_, "actCut", 4064);
    actCopy_ = add(mnuEdit_, "actCopy", 4063);
    actPaste_ = add(mnuEdit_, "actPaste", 4066);
    mnuEdit_->addSeparator();
    actSelectAll_ = add(mnuEdit_, "actSelectAll", 4067);
    // The enabled state is worked out again each time the menu opens, because focus, selection and
    // the clipboard change in between.
    connect(mnuEdit_, &QMenu::aboutToShow, this, [this] { UpdateEditMenu(); });
    // Undo, Cut and Paste always act on compose_. Copy and Select all follow whichever box has
    // focus, and UpdateEditMenu gates the first three on that focus being compose_.
    connect(actUndo_, &QAction::triggered, compose_, &QTextEdit::undo);
    connect(actCut_, &QAction::triggered, compose_, &QTextEdit::cut);
    connect(actPaste_, &QAction::triggered, compose_, &QTextEdit::paste);
    connect(actCopy_, &QAction::triggered, this, [this] {
        if (QTextEdit* box = FocusedBox()) box->copy();
    });
    // The transcript's own popup: the edit actions' captions, acting on the transcript
    // (read-only, so only Copy and Select all can be chosen).
    transcript_->setContextMenuPolicy(Qt::CustomContextMenu);
    // A new popup is made for each request and deletes itself on close. Its items are not tied to
    // the edit menu's actions.
    connect(transcript_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* popup = new QMenu(this);
        popup->setObjectName("mnuTranscript");
        popup->setAttribute(Qt::WA_DeleteOnClose);
        auto item = [&](const char* name, int32_t id, bool enabled) {
            QAction* a = popup->addAction(Q(LangStr(id)));
            a->setObjectName(name);
            a->setEnabled(enabled);
            return a;
        };
        // The disabled items keep the edit menu's layout, even though the read-only transcript
        // can't use them.
        item("popUndo", 4068, false);
        popup->addSeparator();
        item("popCut", 4064, false);
        QAction* copy = item("popCopy", 4063, transcript_->textCursor().hasSelection());
        item("popPaste", 4066, false);
        popup->addSeparator();
        QAction* all = item("popSelectAll", 4067, !transcript_->document()->isEmpty());
        connect(copy, &QAction::triggered, transcript_, &QTextEdit::copy);
        connect(all, &QAction::triggered, transcript_, &QTextEdit::selectAll);
        // The position arrives in viewport coordinates, so it is mapped from the viewport and not
        // from the widget.
        popup->popup(transcript_->viewport()->mapToGlobal(at));
    });
    connect(actSelectAll_, &QAction::triggered, this, [this] {
        if (QTextEdit* box = FocusedBox()) box->selectAll();
    });
    // This sets the first state before the menu is ever opened.
    UpdateEditMenu();
}

void TfrmChat::LoadPictures() {
    // Buttons are drawn on the window's colour: a picture that cannot be read there
    // takes the text colour.
    const QColor windowColour = palette().color(QPalette::Window);
    const QColor text = palette().color(QPalette::ButtonText);
    // The colours were read above, before the background picture can replace the Window brush, so
    // contrast is judged against the palette colour.
    QPixmap background;
    if (LoadPicture("chatwin_background.bmp", background)) {
        QPalette pal = palette();
        pal.setBrush(QPalette::Window, QBrush(background));
        setPalette(pal);
        setAutoFillBackground(true);
    }
    // Normal, pressed and disabled pictures; a button without its normal picture keeps
    // its caption.
    auto apply = [windowColour, text](QAbstractButton* button, const std::string& stem,
                                      QAction* action) {
        QPixmap normal, down, disabled;
        // Without a normal picture the button is left untouched, and it keeps its caption.
        if (!LoadPicture(stem + ".bmp", normal)) return;
        normal = ReadablePicture(normal, windowColour, text);
        QIcon icon(normal);
        // The disabled picture is used as it is and is not checked for readability.
        if (LoadPicture(stem + "_disable.bmp", disabled)) icon.addPixmap(disabled, QIcon::Disabled);
        // With no down picture, pressing shows the normal icon.
        QIcon pressed = icon;
        if (LoadPicture(stem + "_down.bmp", down))
            pressed = QIcon(ReadablePicture(down, windowColour, text));
        // When an action is given, the button must be a QToolButton, and the icon goes on its
        // default action.
        if (action) {
            action->setIcon(icon);
            static_cast<QToolButton*>(button)->setToolButtonStyle(Qt::ToolButtonIconOnly);
        } else {
            button->setIcon(icon);
            // The caption moves to the tooltip only when no tooltip exists, and it is read before
            // the text is cleared.
            button->setToolTip(button->toolTip().isEmpty() ? button->text() : button->toolTip());
            button->setText(QString());
        }
        // The icon size follows the normal picture's device-independent size, so high-DPI pictures
        // are not enlarged.
        button->setIconSize(normal.deviceIndependentSize().toSize());
        // The button is the context object, so these connections end when the button is destroyed.
        QObject::connect(button, &QAbstractButton::pressed, button,
                         [button, pressed] { button->setIcon(pressed); });
        QObject::connect(button, &QAbstractButton::released, button,
                         [button, icon] { button->setIcon(icon); });
    };
    apply(btnMail_, "chatwin_sendmail", actMail_);
    apply(btnCallNet_, "chatwin_callnet", actCallNet_);
    apply(btnCallMobile_, "chatwin_callmobile", actCallMobile_);
    apply(btnCallOffice_, "chatwin_calloffice", actCallOffice_);
    apply(btnCallHome_, "chatwin_callhome", actCallHome_);
    apply(btnSend_, "chatwin_sendmsg", nullptr);
    apply(btnSendSms_, "chatwin_sendsms", nullptr);
    QPixmap font;
    // The font button's picture gets no readability check and no pressed swap.
    if (LoadPicture("BMP_FONT.bmp", font)) btnFont_->setIcon(QIcon(font));
}

// Focus can sit on the edit itself or on its viewport, so both count. It returns null when neither
// box has focus.
QTextEdit* TfrmChat::FocusedBox() const {
    QWidget* focus = QApplication::focusWidget();
    if (focus == compose_ || focus == compose_->viewport()) return compose_;
    if (focus == transcript_ || focus == transcript_->viewport()) return transcript_;
    return nullptr;
}

// Copy needs a selection in either box. Cut and Paste need a writable compose_, and Paste also
// needs clipboard text. Select all needs any focused box, and Undo needs undo history in compose_.
void TfrmChat::UpdateEditMenu() {
    QTextEdit* box = FocusedBox();
    const bool inCompose = box == compose_;
    const bool selection = box && box->textCursor().hasSelection();
    actCopy_->setEnabled(selection);
    actCut_->setEnabled(inCompose && selection && !compose_->isReadOnly());
    const QClipboard* clip = QApplication::clipboard();
    actPaste_->setEnabled(inCompose && !compose_->isReadOnly() && clip && !clip->text().isEmpty());
    actSelectAll_->setEnabled(box != nullptr);
    actUndo_->setEnabled(inCompose && compose_->document()->isUndoAvailable());
}

QToolButton* TfrmChat::ContactButton(const char* name, int32_t hintId, QAction*& action) {
    auto* button = new QToolButton(this);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    action = new QAction(this);
    // name + 3 skips the first three characters, so "btnMail" becomes "actMail". The name must be
    // at least three characters long.
    action->setObjectName(QStringLiteral("act") + QLatin1String(name + 3));
    action->setText(Q(LangStr(hintId)));
    action->setProperty(kTextId, hintId);
    button->setDefaultAction(action);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Only the button named exactly "btnMail" opens mail; all others place calls.
    const bool mail = std::strcmp(name, "btnMail") == 0;
    // The pointer value is copied, because action refers to the caller's variable and must not be
    // captured by reference.
    QAction* a = action;
    connect(action, &QAction::triggered, this, [this, a, mail] { RunContactAction(a, mail); });
    return button;
}

// The target is whatever the action's data holds; it is not set in this method.
void TfrmChat::RunContactAction(QAction* action, bool mail) {
    const QString target = action->data().toString();
    if (mail) {
        // Always a mailto address, whatever the friend's record holds.
        QUrl url;
        // toEncoded below percent-encodes the path, so spaces or odd characters in the address
        // stay inside one URL.
        url.setScheme(QStringLiteral("mailto"));
        url.setPath(target);
        if (events_.OnOpenLink) events_.OnOpenLink(url.toEncoded().toStdString());
        return;
    }
    // A call with no number does nothing.
    if (target.isEmpty()) return;
    if (events_.OnCallNumber) events_.OnCallNumber(session_, 1, target.toStdString());
}

// Each own id gets its own key. For example, ownId_ 42 gives RegBase() + "\Parlovine\42\Font".
std::string TfrmChat::ComposeFontKey() const {
    return host_.RegBase() + "\\Parlovine\\" + std::to_string(ownId_) + "\\Font";
}

// The font is reloaded at once, so the compose box shows the new store's settings straight away.
void TfrmChat::SetRegistry(platform::RegistryStore* registry) {
    registry_ = registry;
    LoadComposeFont();
}

// It starts from the window font and colour 0, so with no stored Name the compose box goes back to
// these. Size, Color and Style are read only when Name exists.
void TfrmChat::LoadComposeFont() {
    QFont f = font();
    composeColour_ = 0;
    // With no registry set, the default store is used.
    auto& reg = registry_ ? *registry_ : platform::RegistryStore::Default();
    const std::string key = ComposeFontKey();
    if (auto name = reg.ReadString(platform::RegRoot::CurrentUser, key, "Name")) {
        if (!name->empty()) f.setFamily(QString::fromStdString(*name));
        auto size = reg.ReadDword(platform::RegRoot::CurrentUser, key, "Size");
        // Sizes outside what a font can take keep the window's size.
        if (size && *size >= 1 && *size <= 72) f.setPointSize(static_cast<int>(*size));
        auto colour = reg.ReadDword(platform::RegRoot::CurrentUser, key, "Color");
        // The top byte is masked off. Colour 0 is black, which Readable may swap for the palette
        // text colour on a dark background.
        if (colour) composeColour_ = static_cast<int32_t>(*colour & 0xFFFFFF);
        const uint32_t style =
            reg.ReadDword(platform::RegRoot::CurrentUser, key, "Style").value_or(0) & 0xF;
        f.setBold(style & 1);
        f.setItalic(style & 2);
        f.setUnderline(style & 4);
        f.setStrikeOut(style & 8);
    }
    compose_->setFont(f);
    QPalette pal = compose_->palette();
    // Readability is judged against the Base colour the text is drawn on.
    pal.setColor(QPalette::Text, Readable(FromColourRef(composeColour_), pal.color(QPalette::Base),
                                          pal.color(QPalette::Text)));
    compose_->setPalette(pal);
}

// It uses the same bit layout as the stored Style value.
uint8_t TfrmChat::ComposeStyle() const {
    const QFont f = compose_->font();
    return static_cast<uint8_t>((f.bold() ? 1 : 0) | (f.italic() ? 2 : 0) |
                                (f.underline() ? 4 : 0) | (f.strikeOut() ? 8 : 0));
}

void TfrmChat::SetComposeFont(const QFont& font, int32_t colour) {
    auto& reg = registry_ ? *registry_ : platform::RegistryStore::Default();
    const std::string key = ComposeFontKey();
    // pointSize() is -1 for a font sized in pixels, so the current compose size is stored instead.
    const int size = font.pointSize() > 0 ? font.pointSize() : compose_->font().pointSize();
    {
        // The batch lives only for this block, so it is gone before LoadComposeFont reads the
        // values back.
        platform::RegistryStore::Batch batch(reg);
        reg.WriteString(platform::RegRoot::CurrentUser, key, "Name", font.family().toStdString());
        reg.WriteDword(platform::RegRoot::CurrentUser, key, "Size", static_cast<uint32_t>(size));
        reg.WriteDword(platform::RegRoot::CurrentUser, key, "Color",
                       static_cast<uint32_t>(colour) & 0xFFFFFF);
        reg.WriteDword(
            platform::RegRoot::CurrentUser, key, "Style",
            static_cast<uint32_t>((font.bold() ? 1 : 0) | (font.italic() ? 2 : 0) |
                                  (font.underline() ? 4 : 0) | (font.strikeOut() ? 8 : 0)));
    }
    // Reading the values back makes the box show what was stored. For example, a stored size of 96
    // fails the 1..72 check, so the window's size is kept.
    LoadComposeFont();
}

void TfrmChat::ChooseComposeFont() {
    // Asynchronous: the window keeps running while the dialog is open.
    auto* dlg = new QFontDialog(compose_->font(), this);
    dlg->setObjectName("dlgComposeFont");
    // The dialog deletes itself when closed. fontSelected fires only on accept, and the current
    // colour is kept because the dialog does not choose one.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->open();
    connect(dlg, &QFontDialog::fontSelected, this,
            [this](const QFont& f) { SetComposeFont(f, composeColour_); });
}

}  // namespace parlovine
