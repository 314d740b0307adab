/*
 * Shows a non-modal question dialog for one incoming friend request, with accept, reject and
 * detail buttons. OpenAddFriendRequest creates the dialog on the heap, fills it through
 * SetRequest, and reports the outcome to its done callback when the dialog finishes. The detail
 * button passes the asker's number to the stored callback and leaves the dialog open.
 * RejectOpenRequestDialogs rejects and deletes every such dialog that is still a top-level widget,
 * so each pending done callback hears false.
 */
#include "parlovine_widgets/AddFriendReqMsgBoxs.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <memory>

#include "parlovine_model/ParlovineVar.h"

namespace parlovine {

// Every child takes the dialog as parent and is freed with it. The fixed size and geometry place
// the icon at the left, the text beside it, and the three buttons in one row.
TfrmAddFriendMsg::TfrmAddFriendMsg(const TParlovineHost& host, QWidget* parent)
    : QDialog(parent),
      picture_(new QLabel(this)),
      labCaption_(new QLabel(this)),
      btnAccept_(new QPushButton(this)),
      btnReject_(new QPushButton(this)),
      btnDetail_(new QPushButton(this)) {
    setObjectName("frmAddFriendMsg");
    picture_->setObjectName("imgQuestion");
    labCaption_->setObjectName("labCaption");
    btnAccept_->setObjectName("btnAccept");
    btnReject_->setObjectName("btnReject");
    btnDetail_->setObjectName("btnDetail");
    setFixedSize(392, 114);
    picture_->setGeometry(14, 14, 32, 32);
    picture_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
    labCaption_->setGeometry(62, 14, 317, 55);
    labCaption_->setWordWrap(true);
    labCaption_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The request text comes from a peer.
    labCaption_->setTextFormat(Qt::PlainText);
    btnAccept_->setGeometry(64, 74, 82, 25);
    btnReject_->setGeometry(154, 74, 82, 25);
    btnDetail_->setGeometry(250, 74, 82, 25);
    connect(btnAccept_, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnReject_, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnDetail_, &QPushButton::clicked, this, [this] { btnDetailClick(); });
    // Runs last because it sets texts on the buttons made above.
    FormCreate(host);
}

void TfrmAddFriendMsg::FormCreate(const TParlovineHost& s) {
    // The font changes only when the host gives a name or a positive size. Each part applies on
    // its own: a name with size 0 keeps the default point size.
    if (!s.FontName().empty() || s.FontSize() > 0) {
        QFont f = font();
        if (!s.FontName().empty()) f.setFamily(QString::fromStdString(s.FontName()));
        if (s.FontSize() > 0) f.setPointSize(s.FontSize());
        setFont(f);
    }
    btnAccept_->setText(QString::fromStdU16String(LangStr(4087)));
    btnReject_->setText(QString::fromStdU16String(LangStr(4088)));
    btnDetail_->setText(QString::fromStdU16String(LangStr(4089)));
}

// Call before showing. A second call replaces the asker and the detail callback.
void TfrmAddFriendMsg::SetRequest(int32_t asker, const std::u16string& caption,
                                  const std::u16string& text, DetailFn onDetail) {
    asker_ = asker;
    onDetail_ = std::move(onDetail);
    labCaption_->setText(QString::fromStdU16String(text));
    setWindowTitle(QString::fromStdU16String(caption));
}

// With no callback the click does nothing.
void TfrmAddFriendMsg::btnDetailClick() {
    if (onDetail_) onDetail_(asker_);
}

void OpenAddFriendRequest(const TParlovineHost& host, int32_t asker, const std::u16string& caption,
                          const std::u16string& text, TfrmAddFriendMsg::DetailFn onDetail,
                          std::function<void(bool)> done) {
    auto* dialog = new TfrmAddFriendMsg(host);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->SetRequest(asker, caption, text, std::move(onDetail));
    // finished fires on accept, on reject and on a close from the title bar, which Qt treats as
    // reject. So done gets true only for the accept button. With the dialog as context, the
    // connection ends with it.
    QObject::connect(dialog, &QDialog::finished, dialog, [done = std::move(done)](int result) {
        if (done) done(result == QDialog::Accepted);
    });
    dialog->show();
}

void RejectOpenRequestDialogs() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* d = qobject_cast<TfrmAddFriendMsg*>(w);
        if (!d) continue;
        // Freed here, not by a later turn of the loop: the library that made the
        // dialog may be unloaded before that turn, and the program may be ending.
        d->setAttribute(Qt::WA_DeleteOnClose, false);
        // reject emits finished first, so the done callback runs with false before the delete.
        d->reject();
        delete d;
    }
}

}  // namespace parlovine
