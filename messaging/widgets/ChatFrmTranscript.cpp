// The chat window's transcript: messages and notices as they are shown, the recent
// history above them, links, and saving it to a file.
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QUrl>
#include <algorithm>

#include "ChatFrmLook.h"
#include "foundation/Funbase.h"
#include "parlovine_model/FriendMgmts.h"
#include "parlovine_model/HistorySender.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ChatFrm.h"

namespace parlovine {

using namespace chatfrm;

namespace {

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

const QRegularExpression& LinkPattern() {
    static const QRegularExpression re(QStringLiteral(R"((https?://|mailto:|www\.)[^\s<>"]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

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
    // Under the names live messages show now, not those the file kept.
    THistoryNames names;
    names.NameOf = [this](int32_t number) { return DisplayName(number); };
    names.NumberOf = [this](const std::u16string& name) {
        for (const TFriendPtr& f : friends_.Values())
            if (f && !f->Name.empty() && f->Name == name) return f->UserId;
        return int32_t{0};
    };
    bool first = true;
    for (const THistoryEntry& e : entries) {
        if (first)
            c.setBlockFormat(header);
        else
            c.insertBlock(header);
        first = false;
        const int32_t sender = HistorySender(e, ownId_, Peer(), names);
        c.insertText(Q(FormatText(LangStr(4050), {sender != 0 ? DisplayName(sender) : e.From})),
                     grey);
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

void TfrmChat::ScrollToEnd() {
    transcript_->verticalScrollBar()->setValue(transcript_->verticalScrollBar()->maximum());
}

}  // namespace parlovine
