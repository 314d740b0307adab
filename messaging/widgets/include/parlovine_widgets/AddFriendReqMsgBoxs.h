// The dialog that asks whether to accept a friend request.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace parlovine {

class TParlovineHost;

class TfrmAddFriendMsg : public QDialog {
    Q_OBJECT
public:
    using DetailFn = std::function<void(int32_t asker)>;

    // The host's font is the dialog's.
    explicit TfrmAddFriendMsg(const TParlovineHost& host, QWidget* parent = nullptr);

    void SetRequest(int32_t asker, const std::u16string& caption, const std::u16string& text,
                    DetailFn onDetail);
    QLabel* labCaption() const { return labCaption_; }

private:
    void FormCreate(const TParlovineHost& host);
    void btnDetailClick();

    int32_t asker_ = 0;
    DetailFn onDetail_;
    QLabel* picture_;
    QLabel* labCaption_;
    QPushButton* btnAccept_;
    QPushButton* btnReject_;
    QPushButton* btnDetail_;
};

// Shows the dialog without waiting for it; done(true) once it is closed with
// Accept, done(false) when rejected or closed otherwise. It deletes itself.
void OpenAddFriendRequest(const TParlovineHost& host, int32_t asker, const std::u16string& caption,
                          const std::u16string& text, TfrmAddFriendMsg::DetailFn onDetail,
                          std::function<void(bool)> done);
// Closes every open request dialog as rejected and frees it at once (the user
// left, or the library is going away).
void RejectOpenRequestDialogs();

}  // namespace parlovine
