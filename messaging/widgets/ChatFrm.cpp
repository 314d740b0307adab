#include "parlovine_widgets/ChatFrm.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDialog>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <cstring>

#include "foundation/Funbase.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ChatMgmts.h"
#include "parlovine_widgets/ParlovineUtils.h"
#include "parlovine_widgets/UserStateMgmts.h"
#include "platform/registry.h"

namespace parlovine {
namespace {

constexpr int kComposeMax = 512;
constexpr int kSmsMax = 70;
constexpr int kReplyTicks = 10;
constexpr int32_t kNoticeColour = 0x525552;
constexpr int kTranscriptMinHeight = 120;
constexpr int kComposeMinHeight = 110;
// The text number a caption was made from, so that a language change can redo it.
constexpr const char* kTextId = "textId";

QColor FromColourRef(int32_t c) {
    auto v = static_cast<uint32_t>(c);
    return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                  static_cast<int>((v >> 16) & 0xFF));
}

double Luminance(const QColor& c) {
    auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// A chosen colour where it can be read on the background, else the palette's own
// text colour: black text stays readable on a dark theme.
QColor Readable(const QColor& wanted, const QColor& background, const QColor& fallback) {
    const double a = Luminance(wanted), b = Luminance(background);
    const double contrast = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    return contrast >= 3.0 ? wanted : fallback;
}

// A one-colour line drawing that would vanish on the background (a navy icon on
// a dark theme) is drawn in the fallback colour instead, its shape kept.
QPixmap ReadablePicture(const QPixmap& picture, const QColor& background, const QColor& fallback) {
    const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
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
    if (weight <= 0) return picture;
    const QColor average(static_cast<int>(r / weight), static_cast<int>(g / weight),
                         static_cast<int>(b / weight));
    if (Readable(average, background, fallback) == average) return picture;
    QPixmap tinted = picture;
    QPainter p(&tinted);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), fallback);
    return tinted;
}

QString Q(const std::u16string& s) {
    return QString::fromStdU16String(s);
}

// Rich text of plain text: braces and backslashes escaped, line breaks as
// paragraphs, everything beyond ASCII as Unicode escapes.
QByteArray ToRtf(const QString& text) {
    QByteArray out("{\\rtf1\\ansi\\uc0\\deff0{\\fonttbl{\\f0 Arial;}}\n");
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u == '\\' || u == '{' || u == '}') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u == '\n' || u == QChar::ParagraphSeparator) {
            out += "\\par\n";
        } else if (u >= 0x20 && u < 0x80) {
            out += static_cast<char>(u);
        } else if (u >= 0x80) {
            out += "\\u" + QByteArray::number(static_cast<int16_t>(u)) + ' ';
        }
    }
    out += "}\n";
    return out;
}

// A session error in the user's language; its number when the language has no text.
std::u16string ErrorText(int32_t code) {
    const int32_t id = TChatSession::ErrorTextId(code);
    const std::u16string text = id ? LangStr(id) : std::u16string();
    return text.empty() ? ToText(static_cast<uint8_t>(code)) : text;
}

const QRegularExpression& LinkPattern() {
    static const QRegularExpression re(QStringLiteral(R"((https?://|mailto:|www\.)[^\s<>"]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

}  // namespace

TfrmChat::TfrmChat(const TParlovineHost& host, const TFriendTable& friends, int32_t ownId,
                   TSessionPtr session, Events events)
    : host_(host),
      friends_(friends),
      ownId_(ownId),
      session_(std::move(session)),
      events_(std::move(events)),
      model_(ownId, host, *this),
      lblPeer_(new QLabel(this)),
      transcript_(new QTextBrowser(this)),
      lblStates_(new QLabel(this)),
      compose_(new QTextEdit(this)),
      lblHint_(new QLabel(this)),
      btnSend_(new QPushButton(this)),
      btnSendSms_(new QPushButton(this)),
      btnHangup_(new QPushButton(this)),
      btnFont_(new QPushButton(this)) {
    setObjectName("frmChat");
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(550, 350);
    // A 640-pixel screen gets the small first size; every other screen the roomy one.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr && screen->geometry().width() == 640)
        resize(550, 350);
    else
        resize(580, 520);
    lblPeer_->setObjectName("lblPeer");
    transcript_->setObjectName("reTranscript");
    lblStates_->setObjectName("lblStates");
    compose_->setObjectName("reCompose");
    lblHint_->setObjectName("lblHint");
    btnSend_->setObjectName("btnSend");
    btnSendSms_->setObjectName("btnSendSms");
    btnHangup_->setObjectName("btnHangup");
    btnFont_->setObjectName("btnFont");
    // Names and texts from peers and servers are never taken as markup.
    for (QLabel* l : {lblPeer_, lblStates_, lblHint_}) l->setTextFormat(Qt::PlainText);
    transcript_->setReadOnly(true);
    transcript_->setOpenLinks(false);
    transcript_->setOpenExternalLinks(false);
    compose_->setAcceptRichText(false);
    compose_->installEventFilter(this);
    lblStates_->hide();
    btnHangup_->hide();
    btnFont_->hide();
    const TParlovineHost& s = host_;
    if (!s.FontName().empty() || s.FontSize() > 0) {
        QFont f = font();
        if (!s.FontName().empty()) f.setFamily(QString::fromStdString(s.FontName()));
        if (s.FontSize() > 0) f.setPointSize(s.FontSize());
        setFont(f);
    }
    QFont bold = lblPeer_->font();
    bold.setBold(true);
    lblPeer_->setFont(bold);
    QPalette navy = lblPeer_->palette();
    navy.setColor(QPalette::WindowText, Readable(QColor(0, 0, 0x80), navy.color(QPalette::Window),
                                                 navy.color(QPalette::WindowText)));
    lblPeer_->setPalette(navy);
    btnSend_->setText(Q(LangStr(4041)));
    btnSendSms_->setText(Q(LangStr(4108)));
    btnSend_->setToolTip(Q(LangStr(5012)));
    btnSendSms_->setToolTip(Q(LangStr(5013)));
    btnSend_->setCursor(Qt::PointingHandCursor);
    btnSendSms_->setCursor(Qt::PointingHandCursor);
    const std::u16string fontCaption = LangStr(4080);
    btnFont_->setText(fontCaption.empty() ? QString::fromUtf8("\u5b57\u4f53") : Q(fontCaption));

    auto* layout = new QVBoxLayout(this);
    BuildMenus();
    layout->setMenuBar(menuBar_);
    auto* tools = new QHBoxLayout();
    btnCallNet_ = ContactButton("btnCallNet", 4107, actCallNet_);
    btnCallMobile_ = ContactButton("btnCallMobile", 5009, actCallMobile_);
    btnCallOffice_ = ContactButton("btnCallOffice", 5010, actCallOffice_);
    btnCallHome_ = ContactButton("btnCallHome", 5008, actCallHome_);
    btnMail_ = ContactButton("btnMail", 5011, actMail_);
    for (QToolButton* b : {btnCallNet_, btnCallMobile_, btnCallOffice_, btnCallHome_, btnMail_})
        tools->addWidget(b);
    tools->addStretch(1);
    layout->addLayout(tools);
    layout->addWidget(lblPeer_);
    // Transcript above, compose area below; neither gets smaller than it can be used.
    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->setObjectName("splChat");
    splitter_->setChildrenCollapsible(false);
    auto* upper = new QWidget(splitter_);
    upper->setObjectName("pnlTranscript");
    upper->setMinimumHeight(kTranscriptMinHeight);
    auto* upperLayout = new QVBoxLayout(upper);
    upperLayout->setContentsMargins(0, 0, 0, 0);
    upperLayout->addWidget(transcript_, 1);
    upperLayout->addWidget(lblStates_);
    auto* lower = new QWidget(splitter_);
    lower->setObjectName("pnlCompose");
    lower->setMinimumHeight(kComposeMinHeight);
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->addWidget(compose_, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(lblHint_, 1);
    buttons->addWidget(btnFont_);
    buttons->addWidget(btnHangup_);
    buttons->addWidget(btnSendSms_);
    buttons->addWidget(btnSend_);
    lowerLayout->addLayout(buttons);
    splitter_->addWidget(upper);
    splitter_->addWidget(lower);
    splitter_->setStretchFactor(0, 3);
    splitter_->setStretchFactor(1, 1);
    layout->addWidget(splitter_, 1);
    LoadPictures();

    connect(btnSend_, &QPushButton::clicked, this, [this] { SendText(false); });
    connect(btnSendSms_, &QPushButton::clicked, this, [this] { SendText(true); });
    connect(btnFont_, &QPushButton::clicked, this, [this] { ChooseComposeFont(); });
    connect(btnHangup_, &QPushButton::clicked, this, [this] {
        if (events_.OnHangup) events_.OnHangup(this);
    });
    connect(compose_, &QTextEdit::textChanged, this, [this] {
        SetSendButtons();
        ShowHint();
    });
    connect(transcript_, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { OpenClickedLink(url); });
    handle_ = platform::CreateMessageTarget(
        [this](const platform::Message& m) { return HandleMessage(m); });
    model_.SetSession(session_);
    LoadComposeFont();
    RefreshCaption();
    SetSendButtons();
    SetContactActions(nullptr);
}

void TfrmChat::ShowHint() {
    // Nothing typed or pasted is cut: a text over the limit is counted and not sent.
    const qsizetype n = compose_->toPlainText().size();
    lblHint_->setText(n > kComposeMax
                          ? Q(FormatText(LangStr(4110), {ToText(n), ToText(kComposeMax)}))
                          : Q(LangStr(4101)));
}

void TfrmChat::Retranslate() {
    for (QAction* a : findChildren<QAction*>()) {
        const QVariant id = a->property(kTextId);
        if (id.isValid()) a->setText(Q(LangStr(id.toInt())));
        // A contact action without a number names itself in its tip.
        if (id.isValid() && a->data().toString().isEmpty()) a->setToolTip(a->text());
    }
    if (!btnSend_->text().isEmpty()) btnSend_->setText(Q(LangStr(4041)));
    if (!btnSendSms_->text().isEmpty()) btnSendSms_->setText(Q(LangStr(4108)));
    btnSend_->setToolTip(Q(LangStr(5012)));
    btnSendSms_->setToolTip(Q(LangStr(5013)));
    const std::u16string fontCaption = LangStr(4080);
    btnFont_->setText(fontCaption.empty() ? QString::fromUtf8("\u5b57\u4f53") : Q(fontCaption));
    if (!lblHint_->text().isEmpty()) ShowHint();
    RefreshCaption();
}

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
    file->menuAction()->setProperty(kTextId, 4057);
    actSave_ = add(file, "actSave", 4058);
    actSaveAs_ = add(file, "actSaveAs", 4059);
    QAction* history = add(file, "actHistory", 4060);
    connect(history, &QAction::triggered, this, [this] {
        if (events_.OnShowHistory && Peer() != 0) events_.OnShowHistory(Peer());
    });
    file->addSeparator();
    QAction* close = add(file, "actClose", 4061);
    actSave_->setEnabled(false);
    actSaveAs_->setEnabled(false);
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
    connect(mnuEdit_, &QMenu::aboutToShow, this, [this] { UpdateEditMenu(); });
    connect(actUndo_, &QAction::triggered, compose_, &QTextEdit::undo);
    connect(actCut_, &QAction::triggered, compose_, &QTextEdit::cut);
    connect(actPaste_, &QAction::triggered, compose_, &QTextEdit::paste);
    connect(actCopy_, &QAction::triggered, this, [this] {
        if (QTextEdit* box = FocusedBox()) box->copy();
    });
    // The transcript's own popup: the edit actions' captions, acting on the transcript
    // (read-only, so only Copy and Select all can be chosen).
    transcript_->setContextMenuPolicy(Qt::CustomContextMenu);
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
        item("popUndo", 4068, false);
        popup->addSeparator();
        item("popCut", 4064, false);
        QAction* copy = item("popCopy", 4063, transcript_->textCursor().hasSelection());
        item("popPaste", 4066, false);
        popup->addSeparator();
        QAction* all = item("popSelectAll", 4067, !transcript_->document()->isEmpty());
        connect(copy, &QAction::triggered, transcript_, &QTextEdit::copy);
        connect(all, &QAction::triggered, transcript_, &QTextEdit::selectAll);
        popup->popup(transcript_->viewport()->mapToGlobal(at));
    });
    connect(actSelectAll_, &QAction::triggered, this, [this] {
        if (QTextEdit* box = FocusedBox()) box->selectAll();
    });
    UpdateEditMenu();
}

void TfrmChat::LoadPictures() {
    // Buttons are drawn on the window's colour: a picture that cannot be read there
    // takes the text colour.
    const QColor windowColour = palette().color(QPalette::Window);
    const QColor text = palette().color(QPalette::ButtonText);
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
        if (!LoadPicture(stem + ".bmp", normal)) return;
        normal = ReadablePicture(normal, windowColour, text);
        QIcon icon(normal);
        if (LoadPicture(stem + "_disable.bmp", disabled)) icon.addPixmap(disabled, QIcon::Disabled);
        QIcon pressed = icon;
        if (LoadPicture(stem + "_down.bmp", down))
            pressed = QIcon(ReadablePicture(down, windowColour, text));
        if (action) {
            action->setIcon(icon);
            static_cast<QToolButton*>(button)->setToolButtonStyle(Qt::ToolButtonIconOnly);
        } else {
            button->setIcon(icon);
            button->setToolTip(button->toolTip().isEmpty() ? button->text() : button->toolTip());
            button->setText(QString());
        }
        button->setIconSize(normal.deviceIndependentSize().toSize());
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
    if (LoadPicture("BMP_FONT.bmp", font)) btnFont_->setIcon(QIcon(font));
}

QTextEdit* TfrmChat::FocusedBox() const {
    QWidget* focus = QApplication::focusWidget();
    if (focus == compose_ || focus == compose_->viewport()) return compose_;
    if (focus == transcript_ || focus == transcript_->viewport()) return transcript_;
    return nullptr;
}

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
    action->setObjectName(QStringLiteral("act") + QLatin1String(name + 3));
    action->setText(Q(LangStr(hintId)));
    action->setProperty(kTextId, hintId);
    button->setDefaultAction(action);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    const bool mail = std::strcmp(name, "btnMail") == 0;
    QAction* a = action;
    connect(action, &QAction::triggered, this, [this, a, mail] { RunContactAction(a, mail); });
    return button;
}

void TfrmChat::RunContactAction(QAction* action, bool mail) {
    const QString target = action->data().toString();
    if (mail) {
        // Always a mailto address, whatever the friend's record holds.
        QUrl url;
        url.setScheme(QStringLiteral("mailto"));
        url.setPath(target);
        if (events_.OnOpenLink) events_.OnOpenLink(url.toEncoded().toStdString());
        return;
    }
    if (target.isEmpty()) return;
    if (events_.OnCallNumber) events_.OnCallNumber(session_, 1, target.toStdString());
}

bool TfrmChat::SaveTranscript(const QString& fileName) {
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    QByteArray data;
    if (suffix == "htm" || suffix == "html")
        data = transcript_->document()->toHtml().toUtf8();
    else if (suffix == "rtf")
        data = ToRtf(transcript_->document()->toPlainText());
    else
        data = transcript_->document()->toPlainText().toUtf8();
    QSaveFile out(fileName);
    const bool ok =
        out.open(QIODevice::WriteOnly) && out.write(data) == data.size() && out.commit();
    if (ok) {
        lastSaveName_ = fileName;
        return true;
    }
    const QString reason = out.errorString();
    HostLogLine(
        1, "Chat transcript not saved: " + fileName.toStdString() + ": " + reason.toStdString());
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ombrix"),
                                fileName + QLatin1Char('\n') + reason, QMessageBox::Ok, this);
    box->setObjectName("msgSaveFailed");
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return false;
}

void TfrmChat::Save() {
    if (lastSaveName_.isEmpty())
        SaveAs();
    else
        SaveTranscript(lastSaveName_);
}

void TfrmChat::SaveAs() {
    // "Name (*.ext)|*.ext|..." becomes Qt's "Name (*.ext);;..." with the extensions kept.
    const QStringList parts = Q(LangStr(4043)).split(QLatin1Char('|'));
    QStringList filters, extensions;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        filters << parts[i];
        extensions << parts[i + 1].section(QLatin1Char('.'), -1);
    }
    auto* dlg = new QFileDialog(this, QString(), lastSaveName_);
    dlg->setObjectName("dlgSaveTranscript");
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    if (!filters.isEmpty()) {
        dlg->setNameFilters(filters);
        dlg->selectNameFilter(filters[std::min<qsizetype>(1, filters.size() - 1)]);
    }
    connect(dlg, &QFileDialog::fileSelected, this,
            [this, dlg, filters, extensions](const QString& chosen) {
                QString name = chosen;
                const qsizetype index = filters.indexOf(dlg->selectedNameFilter());
                if (QFileInfo(name).suffix().isEmpty() && index >= 0 && index < extensions.size() &&
                    !extensions[index].contains(QLatin1Char('*')))
                    name += QLatin1Char('.') + extensions[index];
                SaveTranscript(name);
            });
    dlg->open();
}

TfrmChat::~TfrmChat() {
    CancelReplyTimeout();
    if (recentReader_.joinable()) recentReader_.join();
    platform::DestroyMessageTarget(handle_);
}

void TfrmChat::SetHistoryFolder(const std::u16string& folder) {
    historyFolder_ =
        folder.empty() ? std::filesystem::path() : std::filesystem::path(jx::Utf16ToUtf8(folder));
    // The recent messages are those before this window: what arrived while it was being
    // made is written when its history opens, and shown below as it comes.
    recentEnd_ = 0;
    if (!historyFolder_.empty() && Peer() != 0) {
        std::error_code ec;
        const uint64_t size =
            std::filesystem::file_size(historyFolder_ / (std::to_string(Peer()) + ".xml"), ec);
        if (!ec) recentEnd_ = size;
    }
    model_.SetHistoryFolder(historyFolder_);
}

void TfrmChat::ShowRecentHistory(size_t count) {
    if (historyFolder_.empty() || Peer() == 0 || recentReader_.joinable()) return;
    const std::filesystem::path file = historyFolder_ / (std::to_string(Peer()) + ".xml");
    // Only what was there before this window: its own messages are shown anyway.
    const uint64_t end = recentEnd_;
    if (end == 0) return;
    const platform::Handle target = handle_;
    recentReader_ = std::thread([this, file, count, end, target] {
        auto entries = TChathistory::ReadLast(file, count, 256 * 1024, end);
        {
            std::lock_guard lock(recentMu_);
            recent_ = std::move(entries);
        }
        platform::PostMessage(target, kMsgRecentHistory, 0, 0);
    });
}

void TfrmChat::ShowRecent() {
    std::vector<THistoryEntry> entries;
    {
        std::lock_guard lock(recentMu_);
        entries.swap(recent_);
    }
    if (entries.empty()) return;
    // Above everything shown since, in the notice colour.
    QTextCursor c(transcript_->document());
    c.movePosition(QTextCursor::Start);
    QTextCharFormat grey;
    grey.setForeground(TextColour(kNoticeColour));
    QTextBlockFormat header;
    header.setLeftMargin(4);
    QTextBlockFormat body;
    body.setLeftMargin(12);
    const bool hadText = !transcript_->document()->isEmpty();
    bool first = true;
    for (const THistoryEntry& e : entries) {
        if (first)
            c.setBlockFormat(header);
        else
            c.insertBlock(header);
        first = false;
        c.insertText(Q(FormatText(LangStr(4050), {e.From})), grey);
        c.insertBlock(body);
        c.insertText(Q(e.Text), grey);
    }
    c.insertBlock(header);
    c.insertText(QStringLiteral("--"), grey);
    if (hadText) c.insertBlock(header);
    ScrollToEnd();
    actSave_->setEnabled(true);
    actSaveAs_->setEnabled(true);
}

void TfrmChat::Detach() {
    CancelReplyTimeout();
    events_ = {};
}

std::string TfrmChat::ComposeFontKey() const {
    return host_.RegBase() + "\\Parlovine\\" + std::to_string(ownId_) + "\\Font";
}

void TfrmChat::SetRegistry(platform::RegistryStore* registry) {
    registry_ = registry;
    LoadComposeFont();
}

void TfrmChat::LoadComposeFont() {
    QFont f = font();
    composeColour_ = 0;
    auto& reg = registry_ ? *registry_ : platform::RegistryStore::Default();
    const std::string key = ComposeFontKey();
    if (auto name = reg.ReadString(platform::RegRoot::CurrentUser, key, "Name")) {
        if (!name->empty()) f.setFamily(QString::fromStdString(*name));
        auto size = reg.ReadDword(platform::RegRoot::CurrentUser, key, "Size");
        // Sizes outside what a font can take keep the window's size.
        if (size && *size >= 1 && *size <= 72) f.setPointSize(static_cast<int>(*size));
        auto colour = reg.ReadDword(platform::RegRoot::CurrentUser, key, "Color");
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
    pal.setColor(QPalette::Text, Readable(FromColourRef(composeColour_), pal.color(QPalette::Base),
                                          pal.color(QPalette::Text)));
    compose_->setPalette(pal);
}

uint8_t TfrmChat::ComposeStyle() const {
    const QFont f = compose_->font();
    return static_cast<uint8_t>((f.bold() ? 1 : 0) | (f.italic() ? 2 : 0) |
                                (f.underline() ? 4 : 0) | (f.strikeOut() ? 8 : 0));
}

void TfrmChat::SetComposeFont(const QFont& font, int32_t colour) {
    auto& reg = registry_ ? *registry_ : platform::RegistryStore::Default();
    const std::string key = ComposeFontKey();
    const int size = font.pointSize() > 0 ? font.pointSize() : compose_->font().pointSize();
    {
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
    LoadComposeFont();
}

void TfrmChat::ChooseComposeFont() {
    // Asynchronous: the window keeps running while the dialog is open.
    auto* dlg = new QFontDialog(compose_->font(), this);
    dlg->setObjectName("dlgComposeFont");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->open();
    connect(dlg, &QFontDialog::fontSelected, this,
            [this](const QFont& f) { SetComposeFont(f, composeColour_); });
}

void TfrmChat::SetSession(TSessionPtr session) {
    session_ = std::move(session);
    model_.SetSession(session_);
    RefreshCaption();
}

int32_t TfrmChat::Peer() const {
    return session_ && session_->MemberCount > 1 ? session_->Members[1].Id : 0;
}

std::u16string TfrmChat::DisplayName(int32_t number) const {
    if (number == ownId_) {
        std::u16string own = events_.OnGetOwnName ? events_.OnGetOwnName() : std::u16string();
        return own.empty() ? ToText(number) : own;
    }
    auto f = friends_.Find(number);
    return f && !f->Name.empty() ? f->Name : ToText(number);
}

void TfrmChat::RefreshCaption() {
    if (!session_) return;
    std::u16string names;
    for (int i = 0; i < session_->MemberCount; ++i) {
        int32_t id = session_->Members[static_cast<size_t>(i)].Id;
        if (id == ownId_) continue;
        if (!names.empty()) names += u", ";
        names += DisplayName(id);
    }
    if (!names.empty()) setWindowTitle(Q(FormatText(LangStr(4048), {names})));
    if (session_->MemberCount == 2)
        lblPeer_->setText(Q(FormatText(u"%s(%d)", {DisplayName(Peer()), ToText(Peer())})));
    else
        lblPeer_->setText(Q(FormatText(LangStr(4049), {ToText(session_->MemberCount - 1)})));
}

void TfrmChat::SetContactActions(const TFriendPtr& peer) {
    canSms_ = peer && peer->Mobile.size() > 7;
    auto set = [](QAction* a, const std::u16string& number) {
        a->setData(Q(number));
        a->setToolTip(number.empty() ? a->text() : Q(number));
        a->setEnabled(!number.empty());
    };
    set(actCallMobile_, peer ? peer->MPhone : u"");
    set(actCallOffice_, peer ? peer->CPhone : u"");
    set(actCallHome_, peer ? peer->HPhone : u"");
    set(actMail_, peer && peer->PublishEmail ? *peer->PublishEmail : u"");
    set(actCallNet_, peer && peer->UserId != 0 ? ToText(peer->UserId) : u"");
    SetSendButtons();
}

void TfrmChat::SetSendButtons() {
    const qsizetype n = compose_->toPlainText().size();
    const bool hasText = n > 0 && n <= kComposeMax;
    btnSend_->setEnabled(hasText && !compose_->isReadOnly());
    btnSendSms_->setEnabled(hasText && canSms_ && !compose_->isReadOnly());
}

void TfrmChat::SetComposeEnabled(bool on) {
    compose_->setReadOnly(!on);
    SetSendButtons();
}

bool TfrmChat::eventFilter(QObject* obj, QEvent* e) {
    if (obj == compose_ && e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Shift+Enter breaks the line, as chat programs do; Enter alone sends.
            if (key->modifiers() & Qt::ShiftModifier) {
                if (!compose_->isReadOnly())
                    compose_->textCursor().insertText(QStringLiteral("\n"));
                return true;
            }
            SendText(false);
            return true;  // no line break
        }
    }
    return QWidget::eventFilter(obj, e);
}

void TfrmChat::SendText(bool isSms) {
    const std::u16string text = compose_->toPlainText().toStdU16String();
    if (text.empty() || compose_->isReadOnly() || text.size() > kComposeMax) return;
    if (isSms && text.size() > kSmsMax) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Ombrix"),
                        Q(LangStr(4099) + FormatText(LangStr(4100), {ToText(text.size())})),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    compose_->clear();
    SendMessageText(text, isSms);
}

void TfrmChat::SendMessageText(const std::u16string& text, bool isSms) {
    if (text.empty()) return;
    TOutgoing m;
    m.Text = text;
    m.IsSms = isSms;
    m.FontName = compose_->font().family().toStdString();
    m.FontSize = compose_->font().pointSize();
    m.Colour = composeColour_;
    m.Style = ComposeStyle();
    AppendMessage(ownId_, text, m.FontName, m.Colour, m.FontSize, m.Style, isSms);
    // In the order typed; held while a peer who left is invited again.
    model_.Send(m);
}

void TfrmChat::AppendMessage(int32_t sender, const std::u16string& text,
                             const std::string& fontName, int32_t colour, int size, uint8_t style,
                             bool isSms, bool record) {
    // In the history before it is shown: a crash loses nothing that was seen.
    if (record) model_.Record(sender, text, fontName, colour, style, size);
    QTextCursor c(transcript_->document());
    c.movePosition(QTextCursor::End);
    QTextBlockFormat header;
    header.setLeftMargin(4);
    header.setRightMargin(4);
    QTextCharFormat headerFormat;
    headerFormat.setForeground(TextColour(kNoticeColour));
    headerFormat.setFont(font());
    if (!transcript_->document()->isEmpty())
        c.insertBlock(header);
    else
        c.setBlockFormat(header);
    c.insertText(Q(FormatText(LangStr(isSms ? 4097 : 4050), {DisplayName(sender)})), headerFormat);
    QTextBlockFormat body;
    body.setLeftMargin(12);
    QTextCharFormat f;
    QFont messageFont = transcript_->font();
    if (!fontName.empty()) messageFont.setFamily(QString::fromStdString(fontName));
    if (size > 0) messageFont.setPointSize(std::clamp(size, 6, 72));
    messageFont.setBold(style & 1);
    messageFont.setItalic(style & 2);
    messageFont.setUnderline(style & 4);
    messageFont.setStrikeOut(style & 8);
    f.setFont(messageFont);
    f.setForeground(TextColour(colour));
    c.insertBlock(body);
    // Plain text with a character format; web and mail addresses become links.
    const QString t = Q(text);
    qsizetype pos = 0;
    auto it = LinkPattern().globalMatch(t);
    while (it.hasNext()) {
        auto m = it.next();
        if (m.capturedStart() > pos) c.insertText(t.mid(pos, m.capturedStart() - pos), f);
        QTextCharFormat link = f;
        link.setAnchor(true);
        link.setAnchorHref(m.captured());
        link.setFontUnderline(true);
        c.insertText(m.captured(), link);
        pos = m.capturedEnd();
    }
    if (pos < t.size()) c.insertText(t.mid(pos), f);
    transcript_->verticalScrollBar()->setValue(transcript_->verticalScrollBar()->maximum());
    actSave_->setEnabled(true);
    actSaveAs_->setEnabled(true);

    if (events_.OnMessage) events_.OnMessage(this, sender, text);
}

QColor TfrmChat::TextColour(int32_t colour) const {
    const QPalette& pal = transcript_->palette();
    return Readable(FromColourRef(colour), pal.color(QPalette::Base), pal.color(QPalette::Text));
}

namespace {

// A notice is one paragraph with line breaks inside it, so that it can be found and
// replaced whole without touching its neighbours.
QString NoticeText(const std::u16string& text) {
    QString t = QStringLiteral("--\n    ") + Q(text) + QStringLiteral("\n--");
    t.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return t;
}

// A cursor one character into the cursor's paragraph.
QTextCursor InsideBlock(const QTextCursor& c) {
    QTextCursor at(c);
    at.clearSelection();
    at.setPosition(c.block().position() + 1);
    return at;
}

}  // namespace

void TfrmChat::AppendNotice(const std::u16string& text) {
    QTextCursor c(transcript_->document());
    c.movePosition(QTextCursor::End);
    QTextBlockFormat b;
    b.setLeftMargin(4);
    QTextCharFormat f;
    f.setForeground(TextColour(kNoticeColour));
    c.insertBlock(b);
    c.insertText(NoticeText(text), f);
    // Kept, so that a later answer can take the notice's place: inside its paragraph,
    // where nothing added after it moves it.
    notices_.emplace_back(text, InsideBlock(c));
    // Seen as a message is: the newest line stays in view.
    ScrollToEnd();
}

void TfrmChat::ReplaceNotice(const std::u16string& was, const std::u16string& now) {
    for (auto it = notices_.rbegin(); it != notices_.rend(); ++it) {
        if (it->first != was) continue;
        QScrollBar* bar = transcript_->verticalScrollBar();
        const bool atEnd = bar->value() == bar->maximum();
        QTextCharFormat f;
        f.setForeground(TextColour(kNoticeColour));
        QTextCursor c = it->second;
        c.movePosition(QTextCursor::StartOfBlock);
        c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        c.insertText(NoticeText(now), f);
        it->second = InsideBlock(c);
        it->first = now;
        // A change further up does not take the reader away from the end.
        if (atEnd) ScrollToEnd();
        return;
    }
}

void TfrmChat::OpenClickedLink(const QUrl& url) {
    QUrl target = url;
    if (url.scheme().isEmpty() &&
        url.toString().startsWith(QStringLiteral("www."), Qt::CaseInsensitive))
        target = QUrl(QStringLiteral("http://") + url.toString());
    const QString scheme = target.scheme().toLower();
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
    if (events_.OnOpenLink) events_.OnOpenLink(target.toEncoded().toStdString());
}

void TfrmChat::Deliver(const TChatEvent& event) {
    platform::PostMessage(handle_, kMsgChatEvent, inbox_.Put(event), 0);
}

platform::LResult TfrmChat::HandleMessage(const platform::Message& m) {
    try {
        switch (m.id) {
            case kMsgChatEvent:
                if (auto event = inbox_.Take(m.wParam)) HandleEvent(*event);
                break;
            case kMsgReplyTimeout:
                OnReplyTimeout();
                break;
            case kMsgRecentHistory:
                ShowRecent();
                break;
            default:
                break;
        }
    } catch (...) {
        // A window message never takes the loop down.
    }
    return 0;
}

void TfrmChat::HandleEvent(const TChatEvent& event) {
    switch (event.Type) {
        case ::LE_TalkEnd:
            btnHangup_->setVisible(false);
            return;
        case ::LE_CallAdmitted:
            btnHangup_->setVisible(true);
            return;
        default:
            break;
    }
    if (!event.IsSessionEvent()) return;
    CancelReplyTimeout();
    switch (event.Type) {
        case ::CE_SessionCreated:
            ShowSessionStarted(std::get<TSessionCreatedEvent>(event.Data));
            break;
        case ::CE_SessionClosed:
            SetComposeEnabled(false);
            break;
        case ::CE_ChatMessage:
            ShowIncoming(std::get<TChatMessageEvent>(event.Data));
            break;
        case ::CE_MessageResult:
            ShowMessageResult(std::get<TMessageResultEvent>(event.Data));
            break;
        case ::CE_SessionInvited:
            ShowJoined(std::get<TSessionInvitedEvent>(event.Data));
            break;
        case ::CE_InviteResult:
            ShowInviteResult(std::get<TInviteResultEvent>(event.Data));
            break;
        case ::CE_MemberLeft:
            ShowMemberLeft(std::get<TMemberLeftEvent>(event.Data));
            break;
        default:
            break;
    }
    // Whatever is still unanswered keeps a time-out running.
    if (timeoutJob_ == 0) model_.Rearm();
}

void TfrmChat::ShowSessionStarted(const TSessionCreatedEvent& rec) {
    if (!session_ || session_->State != 0) return;
    if (model_.SessionCreated(rec.Result)) {
        SetComposeEnabled(true);
        return;
    }
    SetComposeEnabled(false);
    QMessageBox box(QMessageBox::Critical, Q(LangStr(4041)),
                    Q(FormatText(LangStr(4040), {ToText(rec.Result)})), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void TfrmChat::ShowIncoming(const TChatMessageEvent& msg) {
    if (isHidden()) show();
    if (events_.OnArrivalSound) events_.OnArrivalSound();
    // Usually written already, on the thread that received it.
    const bool written = TIncomingRecorder::Settle(msg.SessionId.data(), msg.Serial);
    // In the history before it is shown, and acknowledged only once it is there.
    if (!written)
        model_.Record(msg.Sender, msg.Text, msg.FontName, msg.FontColor, msg.FontStyle,
                      msg.FontSize, msg.Stored);
    AppendMessage(msg.Sender, msg.Text, msg.FontName, msg.FontColor, msg.FontSize, msg.FontStyle,
                  msg.Kind == 2, false);
    FlashIfBackground(this);
}

void TfrmChat::ShowNotStored(const std::u16string& text) {
    AppendNotice(model_.NotStoredText(text));
}

void TfrmChat::ShowMessageResult(const TMessageResultEvent& rec) {
    model_.MessageAnswered(rec.Sequence, rec.Result);
}

void TfrmChat::ShowJoined(const TSessionInvitedEvent& rec) {
    if (session_) session_->State = 1;
    SetComposeEnabled(true);
    SetStateLine(rec.Inviter, u"");
    RefreshCaption();
}

void TfrmChat::ShowInviteResult(const TInviteResultEvent& rec) {
    if (!session_ || session_->State != 1) return;
    const int32_t result = model_.InviteResult(rec.Invitee, rec.Result, rec.Kind);
    if (result != 0) {
        std::u16string reason;
        if (result == 34)
            reason = LangStr(4030);
        else if (result != 80)
            reason = ErrorText(result);
        SetStateLine(rec.Invitee, FormatText(LangStr(4037), {DisplayName(rec.Invitee), reason}));
        if (result == 80 && events_.OnSessionLost) events_.OnSessionLost(this, rec.Invitee);
    } else {
        SetStateLine(rec.Invitee, u"");
        RefreshCaption();
    }
    auto f = friends_.Find(rec.Invitee);
    canSms_ = f && f->Mobile.size() > 7;
    SetSendButtons();
    // What was typed meanwhile goes now, or is marked as not delivered.
    model_.InviteAnswered(rec.Invitee, result);
}

void TfrmChat::ShowMemberLeft(const TMemberLeftEvent& rec) {
    const int others = model_.MemberLeft(rec.Number);
    if (others < 0) return;
    RefreshCaption();
    // A hidden window nobody is left in goes.
    if (isHidden() && others == 0) close();
}

void TfrmChat::ShowPresence(int32_t number, uint8_t state) {
    // Worded as a friend's presence, the own one too: appearing offline reads as offline.
    const std::u16string stateText = LangStr(PresenceTextId(state, true));
    if (number == ownId_) {
        if (IsOfflineState(state)) {
            SetStateLine(number, FormatText(LangStr(4044), {stateText}));
            compose_->setEnabled(false);
        } else if (IsOnlineState(state)) {
            SetStateLine(number, u"");
            compose_->setEnabled(true);
        } else {
            SetStateLine(number, FormatText(LangStr(4045), {stateText}));
        }
        return;
    }
    if (IsOfflineState(state))
        SetStateLine(number, FormatText(LangStr(4046), {DisplayName(number)}));
    else if (IsOnlineState(state))
        SetStateLine(number, u"");
    else
        SetStateLine(number, FormatText(LangStr(4047), {DisplayName(number), stateText}));
}

void TfrmChat::SetStateLine(int32_t number, const std::u16string& text) {
    auto it = std::find_if(stateLines_.begin(), stateLines_.end(),
                           [number](const auto& l) { return l.first == number; });
    if (text.empty()) {
        if (it != stateLines_.end()) stateLines_.erase(it);
    } else if (it != stateLines_.end()) {
        it->second = text;
    } else {
        stateLines_.emplace_back(number, text);
    }
    lblStates_->setText(StateLines());
    lblStates_->setVisible(!stateLines_.empty());
    // The panel takes room from the transcript: its end stays in view once laid out.
    ScrollToEnd();
    QPointer<TfrmChat> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->ScrollToEnd();
    });
}

void TfrmChat::ScrollToEnd() {
    transcript_->verticalScrollBar()->setValue(transcript_->verticalScrollBar()->maximum());
}

QString TfrmChat::StateLines() const {
    QStringList lines;
    for (const auto& l : stateLines_) lines << Q(l.second);
    return lines.join(QLatin1Char('\n'));
}

void TfrmChat::StartReplyTimeout(int32_t eventId) {
    CancelReplyTimeout();
    timeoutEvent_ = eventId;
    if (events_.OnAddTimeout)
        timeoutJob_ = events_.OnAddTimeout(handle_, kMsgReplyTimeout, kReplyTicks);
}

void TfrmChat::CancelReplyTimeout() {
    if (timeoutJob_ != 0 && events_.OnRemoveTimeout) events_.OnRemoveTimeout(timeoutJob_);
    timeoutJob_ = 0;
}

void TfrmChat::OnReplyTimeout() {
    timeoutJob_ = 0;
    if (timeoutEvent_ == ::CE_SessionCreated) {
        AppendNotice(LangStr(4094));
        SetComposeEnabled(false);
        compose_->setEnabled(false);
        return;
    }
    // Every message still unanswered is marked; an unanswered invitation marks what waited.
    model_.TimedOut(timeoutEvent_);
}

void TfrmChat::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    compose_->setFocus();
}

void TfrmChat::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    transcript_->verticalScrollBar()->setValue(transcript_->verticalScrollBar()->maximum());
}

void TfrmChat::closeEvent(QCloseEvent* e) {
    QWidget::closeEvent(e);
    if (closed_) return;
    closed_ = true;
    TSessionPtr s = session_;
    if (s) s->ChatWindow = nullptr;
    if (events_.OnFormClosed) events_.OnFormClosed(s);
}

}  // namespace parlovine
