// The window of one chat session: transcript, compose box, send buttons and
// the members' state lines. Chat events arrive as typed records through its
// message target; every shown message goes to the friend's history file.
#pragma once

#include <QTextCursor>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "parlovine_model/ChatEventRecords.h"
#include "parlovine_model/ChatHistory.h"
#include "parlovine_model/ChatSession.h"
#include "parlovine_model/ChatSessions.h"
#include "parlovine_model/FriendMgmts.h"
#include "parlovine_model/ParlovineVar.h"
#include "platform/messages.h"

class QAction;
class QLabel;
class QMenu;
class QMenuBar;
class QToolButton;
class QPushButton;
class QSplitter;
class QTextBrowser;
class QTextEdit;

namespace platform {
class RegistryStore;
}

namespace parlovine {

inline constexpr platform::MessageId kMsgReplyTimeout = 0xF500;
inline constexpr platform::MessageId kMsgRecentHistory = 0xF502;

class TfrmChat : public QWidget, public IChatView {
    Q_OBJECT
public:
    struct Events {
        std::function<std::u16string()> OnGetOwnName;
        std::function<void(const TSessionPtr&, int kind, const std::string& number)> OnCallNumber;
        std::function<void(TfrmChat*, int32_t invitee)> OnSessionLost;
        // Posts `msg` to the window after `ticks` seconds; returns the job (0: none).
        std::function<uint64_t(platform::Handle, platform::MessageId, int ticks)> OnAddTimeout;
        std::function<void(uint64_t job)> OnRemoveTimeout;
        std::function<void(const TSessionPtr&)> OnFormClosed;
        std::function<void(TfrmChat*, int32_t sender, const std::u16string& text)> OnMessage;
        std::function<void(TfrmChat*)> OnHangup;
        std::function<void(const std::string& url)> OnOpenLink;
        std::function<void()> OnArrivalSound;
        // File -> History: the history with a number.
        std::function<void(int32_t number)> OnShowHistory;
    };

    TfrmChat(const TParlovineHost& host, const TFriendTable& friends, int32_t ownId,
             TSessionPtr session, Events events);
    ~TfrmChat() override;

    platform::Handle Handle() const { return handle_; }
    const TSessionPtr& Session() const { return session_; }
    void SetSession(TSessionPtr session);
    // The manager lets go: no time-out stays with it and no event reaches it.
    void Detach();
    void SetContactActions(const TFriendPtr& peer);
    void ShowPresence(int32_t number, uint8_t state);
    // Any thread: queues an event for the window's loop.
    void Deliver(const TChatEvent& event);
    void StartReplyTimeout(int32_t eventId) override;
    void CancelReplyTimeout() override;
    // Sends the compose box's text (Send, Enter; SMS for the SMS button).
    void SendText(bool isSms);
    // Shows, logs and sends a text as a typed one (longer texts than the box holds).
    void SendMessageText(const std::u16string& text, bool isSms);
    // The language changed: every caption, menu and hint again.
    void Retranslate();

    QTextBrowser* Transcript() const { return transcript_; }
    QTextEdit* Compose() const { return compose_; }
    QString StateLines() const;
    QSplitter* Splitter() const { return splitter_; }
    const TChathistory* History() const { return model_.History(); }
    // What the window does with its session, without widgets.
    const TChatSession& Model() const { return model_; }
    // Where the history goes (set before the first message).
    void SetHistoryFolder(const std::u16string& folder);
    // Where sent messages not confirmed wait to go again; what waits for the peer goes.
    void SetOutbox(std::shared_ptr<TOutbox> outbox) { model_.SetOutbox(std::move(outbox)); }
    void ResendWaiting() { model_.ResendWaiting(); }
    // A message kept too long without confirmation was given up.
    void ShowGivenUp(const std::u16string& text) { AppendNotice(text); }
    // Reads the last messages of the peer's history on a worker and shows them above
    // the transcript.
    void ShowRecentHistory(size_t count = 20);
    // Where the compose font is kept (the process-wide store when unset); reloads it.
    void SetRegistry(platform::RegistryStore* registry);
    // Takes a compose font and colour (COLORREF) and stores them.
    void SetComposeFont(const QFont& font, int32_t colour);
    int32_t ComposeColour() const { return composeColour_; }
    // Writes the transcript to a file at once (plain text, web page or rich text by the
    // name's extension); a failure is reported and false returned.
    bool SaveTranscript(const QString& fileName);
    // Save: to the last file, else as Save as.
    void Save();
    void SaveAs();
    const QString& LastSaveName() const { return lastSaveName_; }
    uint8_t ComposeStyle() const;
    // A message of this window that the history could not take (a full disk).
    void ShowNotStored(const std::u16string& text);

protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* e) override;

private:
    platform::LResult HandleMessage(const platform::Message& m);
    void HandleEvent(const TChatEvent& event);
    void ShowSessionStarted(const TSessionCreatedEvent& rec);
    void ShowIncoming(const TChatMessageEvent& msg);
    void ShowMessageResult(const TMessageResultEvent& rec);
    void ShowJoined(const TSessionInvitedEvent& rec);
    void ShowInviteResult(const TInviteResultEvent& rec);
    void ShowMemberLeft(const TMemberLeftEvent& rec);
    void ShowRecent();
    void OnReplyTimeout();
    // `record`: false for a message already written on the receiving thread.
    void AppendMessage(int32_t sender, const std::u16string& text, const std::string& fontName,
                       int32_t colour, int size, uint8_t style, bool isSms, bool record = true);
    void AppendNotice(const std::u16string& text) override;
    void ReplaceNotice(const std::u16string& was, const std::u16string& now) override;
    // A message's colour, or the palette's text colour where it could not be read.
    QColor TextColour(int32_t colour) const;
    void ScrollToEnd();
    void ShowHint();
    void SetStateLine(int32_t number, const std::u16string& text);
    void SetSendButtons();
    void SetComposeEnabled(bool on);
    void RefreshCaption();
    std::u16string DisplayName(int32_t number) const override;
    int32_t Peer() const;
    void OpenClickedLink(const QUrl& url);
    std::string ComposeFontKey() const;
    void LoadComposeFont();
    void ChooseComposeFont();
    void BuildMenus();
    void LoadPictures();
    void UpdateEditMenu();
    QTextEdit* FocusedBox() const;
    QToolButton* ContactButton(const char* name, int32_t hintId, QAction*& action);
    void RunContactAction(QAction* action, bool mail);

    const TParlovineHost& host_;
    const TFriendTable& friends_;
    int32_t ownId_;
    TSessionPtr session_;
    Events events_;
    platform::Handle handle_ = platform::kNoTarget;
    TEventInbox inbox_;
    bool canSms_ = false;
    int32_t timeoutEvent_ = 0;
    uint64_t timeoutJob_ = 0;
    std::vector<std::pair<int32_t, std::u16string>> stateLines_;
    // Each notice shown and where it stands in the transcript.
    std::vector<std::pair<std::u16string, QTextCursor>> notices_;
    TChatSession model_;
    std::filesystem::path historyFolder_;
    uint64_t recentEnd_ = 0;
    std::thread recentReader_;
    std::mutex recentMu_;
    std::vector<THistoryEntry> recent_;
    bool closed_ = false;
    platform::RegistryStore* registry_ = nullptr;
    int32_t composeColour_ = 0;
    QString lastSaveName_;

    QLabel* lblPeer_;
    QTextBrowser* transcript_;
    QLabel* lblStates_;
    QTextEdit* compose_;
    QLabel* lblHint_;
    QPushButton* btnSend_;
    QPushButton* btnSendSms_;
    QPushButton* btnHangup_;
    QPushButton* btnFont_;
    QMenuBar* menuBar_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QToolButton* btnMail_ = nullptr;
    QToolButton* btnCallNet_ = nullptr;
    QToolButton* btnCallMobile_ = nullptr;
    QToolButton* btnCallOffice_ = nullptr;
    QToolButton* btnCallHome_ = nullptr;
    QMenu* mnuEdit_ = nullptr;
    QAction* actSave_ = nullptr;
    QAction* actSaveAs_ = nullptr;
    QAction* actUndo_ = nullptr;
    QAction* actCut_ = nullptr;
    QAction* actCopy_ = nullptr;
    QAction* actPaste_ = nullptr;
    QAction* actSelectAll_ = nullptr;
    QAction* actMail_ = nullptr;
    QAction* actCallNet_ = nullptr;
    QAction* actCallMobile_ = nullptr;
    QAction* actCallOffice_ = nullptr;
    QAction* actCallHome_ = nullptr;
};

}  // namespace parlovine
