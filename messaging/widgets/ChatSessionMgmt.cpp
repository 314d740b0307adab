// The manager's chat sessions: records, windows, event routing and the
// services the windows call back.
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WavPlayer.h"
#include "foundation/Funbase.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/ChatHistoryView.h"
#include "parlovine_model/MessageLogXsl.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ChatFrm.h"
#include "parlovine_widgets/ChatMgmts.h"
#include "platform/main_loop.h"
#include "platform/url.h"

namespace parlovine {

namespace {
// Language text id for a history that could not be read.
constexpr int32_t kTextHistoryUnreadable = 4116;
}  // namespace

// Non-owning pointers; windows_ keeps ownership.
std::vector<TfrmChat*> TChatMgmt::Windows() const {
    std::vector<TfrmChat*> out;
    for (const auto& w : windows_) out.push_back(w.get());
    return out;
}

// Each window's callbacks lead back into the manager, and the window starts with the outbox, the
// history folder, its recent history and the own presence already set.
TfrmChat* TChatMgmt::NewWindow(const TSessionPtr& session) {
    TfrmChat::Events e;
    e.OnGetOwnName = [this] { return OwnDisplayName(); };
    e.OnCallNumber = [this](const TSessionPtr&, int kind, const std::string& number) {
        OpenLink(kind, number);
    };
    e.OnSessionLost = [this](TfrmChat* w, int32_t invitee) { RestartSession(w, invitee); };
    e.OnAddTimeout = [this](platform::Handle h, platform::MessageId m, int ticks) {
        return AddTimeout(h, m, ticks);
    };
    e.OnRemoveTimeout = [this](uint64_t job) { RemoveTimeout(job); };
    e.OnFormClosed = [this](const TSessionPtr& s) { SessionClosedByWindow(s); };
    e.OnHangup = [this](TfrmChat*) { host_.Hangup(0); };
    e.OnOpenLink = [](const std::string& url) { OpenWebPage(url, false); };
    e.OnArrivalSound = [this] { PlayArrivalSound(); };
    e.OnShowHistory = [this](int32_t number) { OpenHistory(std::to_string(number)); };
    auto window = std::make_unique<TfrmChat>(host_, friends_, ownId_, session, std::move(e));
    window->SetOutbox(outbox_);
    window->SetHistoryFolder(host_.HistoryFolder());
    window->ShowRecentHistory();
    if (options_.registry) window->SetRegistry(options_.registry);
    window->ShowPresence(ownId_, ownState_);
    TfrmChat* raw = window.get();
    windows_.push_back(std::move(window));
    return raw;
}

TSessionPtr TChatMgmt::CreateSessionRecord(int32_t peer, TfrmChat* window, uint8_t state,
                                           const uint8_t* sessionId) {
    auto s = std::make_shared<TSessionInfo>();
    // Exactly 16 bytes are copied from sessionId; the own user joins as in and the peer as
    // pending.
    std::memcpy(s->SessionId.data(), sessionId, 16);
    s->State = state;
    s->AddMember(ownId_, kMemberIn);
    s->AddMember(peer, kMemberPending);
    if (window == nullptr) {
        window = NewWindow(s);
        // Find may return null for a peer who is not a friend.
        window->SetContactActions(friends_.Find(peer));
    } else {
        window->SetSession(s);
    }
    s->ChatWindow = window;
    // A full table: the window works but hears no events.
    if (!sessions_.Add(s)) Log(1, "Session table full, session not recorded");
    return s;
}

TSessionPtr TChatMgmt::FindSessionByPeer(int32_t number) const {
    // Only two-member sessions count, and the first match wins.
    for (const TSessionPtr& s : sessions_.All())
        if (s->MemberCount == 2 && (s->Members[0].Id == number || s->Members[1].Id == number))
            return s;
    return nullptr;
}

void TChatMgmt::OpenChatWithSelected(int32_t friendId) {
    TFriendPtr f = friends_.Find(friendId);
    // Unknown friends, and offline friends without a mobile number, open nothing.
    if (!f || (f->Mobile.empty() && IsOfflineState(f->State))) return;
    if (TSessionPtr s = FindSessionByPeer(friendId)) {
        if (s->ChatWindow) {
            s->ChatWindow->show();
            s->ChatWindow->raise();
        }
        return;
    }
    TSessionPtr s = StartSessionWith(friendId);
    if (!s) return;
    s->ChatWindow->show();
    FlashIfBackground(s->ChatWindow);
}

TSessionPtr TChatMgmt::StartSessionWith(int32_t peer) {
    uint8_t id[16] = {};
    // A nonzero result from CreateSession is failure and gives no session and no window.
    if (host_.CreateSession(id) != 0) return nullptr;
    TSessionPtr s = CreateSessionRecord(peer, nullptr, 0, id);
    s->ChatWindow->StartReplyTimeout(::CE_SessionCreated);
    return s;
}

void TChatMgmt::ResendTo(int32_t peer) {
    // Expired entries are given up before anything is resent.
    GiveUpExpired();
    if (!loggedIn_ || ownState_ == 0 || !outbox_->Due(peer)) return;
    if (TSessionPtr s = FindSessionByPeer(peer); s && s->ChatWindow) {
        s->ChatWindow->ResendWaiting();
        return;
    }
    // Without a session for the peer, a new one is started and its window resends.
    if (TSessionPtr s = StartSessionWith(peer)) s->ChatWindow->ResendWaiting();
}

void TChatMgmt::GiveUpExpired() {
    for (const TOutbox::TEntry& e : outbox_->Expired()) {
        TChatSession::GiveUp(host_, e);
        if (TSessionPtr s = FindSessionByPeer(e.Peer); s && s->ChatWindow)
            s->ChatWindow->ShowGivenUp(TChatSession::GivenUpText(host_, e.Message.Text));
    }
}

void TChatMgmt::OnOutboxTimer() {
    GiveUpExpired();
    for (const int32_t peer : outbox_->Peers()) {
        TFriendPtr f = friends_.Find(peer);
        // Only peers who are friends and not offline are resent to; the others wait for their next
        // state event.
        if (f && !IsOfflineState(f->State)) ResendTo(peer);
    }
}

void TChatMgmt::RestoreOutbox() {
    const std::u16string folder16 = host_.HistoryFolder();
    if (folder16.empty() || !host_.CanStamp()) return;
    // One still reading: it starts this again when it is done, for whoever is logged in.
    if (*restoring_) return;
    if (restorer_.joinable()) restorer_.join();  // done: at once
    *restoring_ = true;
    const std::filesystem::path folder(jx::Utf16ToUtf8(folder16));
    const int32_t own = ownId_;
    // Only messages newer than now minus giveUp are restored, e.g. giveUp of one day skips
    // anything older.
    const auto since = outbox_->Now() - options_.giveUp;
    std::weak_ptr<bool> alive = alive_;
    // Histories are read (and mended where needed) off the window's thread.
    restorer_ = std::thread([this, alive, folder, own, since, restoring = restoring_] {
        auto entries = std::make_shared<std::vector<TOutbox::TEntry>>(
            FindWaiting(folder, own, since,
                        [](int32_t level, const std::string& t) { HostLogLine(level, t); }));
        *restoring = false;
        platform::MainLoop().PostTask([this, alive, own, entries] {
            auto a = alive.lock();
            if (!a || !*a || !loggedIn_) return;
            // Another user logged in meanwhile: the read is thrown away and redone for the current
            // user.
            if (ownId_ != own) {
                RestoreOutbox();
                return;
            }
            if (entries->empty()) return;
            Log(2, "Messages waiting for a confirmation since the last run: " +
                       std::to_string(outbox_->Restore(std::move(*entries))));
            OnOutboxTimer();
        });
    });
}

void TChatMgmt::DoSessionInvited(const TChatEvent& event) {
    const auto& rec = std::get<TSessionInvitedEvent>(event.Data);
    TSessionPtr s;
    // A two-member invite from a peer who already has a window drops and secedes the old session
    // and reuses that window for the new one.
    if (rec.Members.size() == 2) {
        if (TSessionPtr old = FindSessionByPeer(rec.Inviter); old && old->ChatWindow) {
            TfrmChat* w = old->ChatWindow;
            old->ChatWindow = nullptr;
            sessions_.Remove(old);
            host_.SecedeSession(old->SessionId.data());
            s = CreateSessionRecord(rec.Inviter, w, 1, rec.SessionId.data());
        }
    }
    if (!s) s = CreateSessionRecord(rec.Inviter, nullptr, 1, rec.SessionId.data());
    // Members already recorded are marked in, and any others are added as in.
    for (const int32_t m : rec.Members) {
        if (m == s->Members[0].Id)
            s->Members[0].Flag = kMemberIn;
        else if (m == s->Members[1].Id)
            s->Members[1].Flag = kMemberIn;
        else
            s->AddMember(m, kMemberIn);
    }
    if (s->ChatWindow) {
        s->ChatWindow->SetSession(s);
        s->ChatWindow->SetContactActions(friends_.Find(rec.Inviter));
        s->ChatWindow->Deliver(event);
    }
}

void TChatMgmt::DoInviteResult(const TChatEvent& event) {
    const auto& rec = std::get<TInviteResultEvent>(event.Data);
    {
        // DoFriendState is called only after this lock is released, since it takes the sessions
        // lock itself through UpdateMemberState.
        std::lock_guard lock(sessions_.Lock());
        if (TSessionPtr s = sessions_.Find(rec.SessionId.data()); s && s->ChatWindow) {
            s->ChatWindow->Deliver(event);
            if (TFriendPtr f = friends_.Find(rec.Invitee))
                s->ChatWindow->ShowPresence(rec.Invitee, f->State);
        }
    }
    // The invitee is offline.
    if (rec.Result == 17) DoFriendState(0, rec.Invitee, 0);
}

void TChatMgmt::RouteToSession(const TChatEvent& event) {
    const uint8_t* id = event.SessionId();
    // Events without a session id are dropped.
    if (id == nullptr) return;
    std::lock_guard lock(sessions_.Lock());
    TSessionPtr s = sessions_.Find(id);
    // Without a window the event is simply dropped.
    if (s && s->ChatWindow) s->ChatWindow->Deliver(event);
}

void TChatMgmt::NotStored(const TSessionId& sessionId, const std::u16string& text) {
    std::lock_guard lock(sessions_.Lock());
    // The window may have closed since the failure; then nothing is shown.
    if (TSessionPtr s = sessions_.Find(sessionId.data()); s && s->ChatWindow)
        s->ChatWindow->ShowNotStored(text);
}

void TChatMgmt::UpdateMemberState(int32_t number, uint8_t state) {
    std::lock_guard lock(sessions_.Lock());
    for (const TSessionPtr& s : sessions_.All())
        if (s->FindMember(number) >= 0 && s->ChatWindow) s->ChatWindow->ShowPresence(number, state);
}

void TChatMgmt::PostToWindows(const TChatEvent& event) {
    // Call events reach every open window.
    for (TfrmChat* w : Windows()) w->Deliver(event);
}

void TChatMgmt::RestartSession(TfrmChat* window, int32_t peer) {
    TSessionPtr old = window->Session();
    // The old session is removed and seceded before the new one is created; if creation fails, the
    // window is left with no session.
    if (old) {
        sessions_.Remove(old);
        old->ChatWindow = nullptr;
        host_.SecedeSession(old->SessionId.data());
    }
    uint8_t id[16] = {};
    if (host_.CreateSession(id) != 0) {
        window->SetSession(nullptr);
        return;
    }
    TSessionPtr s = CreateSessionRecord(peer, window, 0, id);
    window->StartReplyTimeout(::CE_SessionCreated);
    (void)s;
}

void TChatMgmt::SessionClosedByWindow(const TSessionPtr& session) {
    // A null session removes nothing and closes no window.
    if (session) {
        sessions_.Remove(session);
        host_.SecedeSession(session->SessionId.data());
    }
    // The window goes once its close has finished.
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (!session || (*it)->Session() != session) continue;
        // Freed once its close has finished, maybe after the manager: it keeps nothing of it.
        (*it)->Detach();
        (*it).release()->deleteLater();
        windows_.erase(it);
        break;
    }
}

void TChatMgmt::CloseAllWindows() {
    for (const TSessionPtr& s : sessions_.All()) {
        sessions_.Remove(s);
        s->ChatWindow = nullptr;
        host_.SecedeSession(s->SessionId.data());
    }
    // windows_ is empty before any window is hidden, so a callback reaching windows_ during hide
    // finds no window; they are destroyed when the local vector is cleared.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& w : windows) w->hide();
    windows.clear();
}

void TChatMgmt::OpenHistory(const std::string& number) {
    // e.g. "12345" reads 12345.xml in the host's history folder.
    const std::filesystem::path file =
        std::filesystem::path(jx::Utf16ToUtf8(host_.HistoryFolder())) / (number + ".xml");
    // The shipped stylesheet in the user's language; without the resource module, the
    // history folder's copy (localised at login).
    std::string stylesheet = ResourceBytes("MESSAGELOGXSL");
    if (!stylesheet.empty()) {
        stylesheet = LocalisedMessageLogXsl(stylesheet, &LangStr);
    } else {
        std::ifstream in(file.parent_path() / "MessageLog.xsl", std::ios::binary);
        stylesheet.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::weak_ptr<bool> alive = alive_;
    // A long history takes a while to transform: never on the window's thread.
    historyPages_.emplace_back([this, alive, file, stylesheet] {
        THistoryPage page =
            RenderHistoryPage(file, stylesheet, std::filesystem::temp_directory_path());
        platform::MainLoop().PostTask([this, alive, file, page] {
            if (alive.expired()) return;
            bool opened = false;
            if (!page.File.empty()) {
                opened = historyOpener_ ? historyOpener_(page.File.string())
                                        : QDesktopServices::openUrl(QUrl::fromLocalFile(
                                              QString::fromStdString(page.File.string())));
            } else {
                Log(1, "History page of " + file.string() + " not made: " + page.Error);
            }
            if (opened) return;
            // A history that cannot be read is said as such, not as a missing viewer.
            const std::u16string name = jx::Utf8ToUtf16(file.string());
            // An empty page file means the transform failed, so that error is shown; otherwise the
            // page exists but no viewer opened it.
            const std::u16string text = page.File.empty()
                                            ? FormatText(LangStr(kTextHistoryUnreadable),
                                                         {name, jx::Utf8ToUtf16(page.Error)})
                                            : FormatText(LangStr(4112), {name});
            if (infoBox_) {
                infoBox_(text);
                return;
            }
            auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Ombrix"),
                                        QString::fromStdU16String(text), QMessageBox::Ok);
            box->setObjectName("msgHistoryNotShown");
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            // Shown without blocking and deleted when closed.
            box->open();
        });
    });
}

void TChatMgmt::PlayArrivalSound() {
    // The program folder's sound, else the module's own.
    std::vector<uint8_t> wav;
    const std::filesystem::path file =
        std::filesystem::path(jx::Utf16ToUtf8(host_.AppFolder())) / "Sound" / "NewMsg.wav";
    std::ifstream in(file, std::ios::binary);
    if (in) {
        wav.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        const std::string bytes = ResourceBytes("NEWMSG.wav");
        wav.assign(bytes.begin(), bytes.end());
    }
    if (wav.empty()) return;
    // The player is created on the first sound only.
    if (!player_) player_ = std::make_unique<TWavPlayer>();
    player_->Play(wav);
}

void TChatMgmt::OpenLink(int kind, const std::string& text) {
    switch (kind) {
        case 0:
            OpenWebPage("mailto:" + platform::PercentEncode(text), false);
            break;
        case 1:
            host_.CallFriend(0, nullptr, text.c_str());
            break;
        case 2: {
            // A service number names the history file: digits only, never a path.
            if (text.empty() || text.size() > 10 ||
                text.find_first_not_of("0123456789") != std::string::npos)
                break;
            OpenHistory(text);
            break;
        }
        default:
            break;
    }
}

// The one-second tick of the chat windows' reply time-outs runs only while one waits.
uint64_t TChatMgmt::AddTimeout(platform::Handle target, platform::MessageId msg, int ticks) {
    const uint64_t job = nextJob_++;
    // The first pending job starts timer 1; ticks below 1 are raised to 1, so a job with 0 ticks
    // fires on the next tick.
    if (timeouts_.empty()) platform::SetTimer(eventWindow_, 1, std::chrono::seconds(1));
    timeouts_[job] = {target, msg, std::max(ticks, 1)};
    return job;
}

void TChatMgmt::RemoveTimeout(uint64_t job) {
    // Unknown jobs are ignored; the timer stops when the last job goes.
    timeouts_.erase(job);
    if (timeouts_.empty()) platform::KillTimer(eventWindow_, 1);
}

void TChatMgmt::OnTick() {
    for (auto it = timeouts_.begin(); it != timeouts_.end();) {
        // A job with 3 ticks posts on the third tick after it was added, then is removed.
        if (--it->second.ticksLeft > 0) {
            ++it;
            continue;
        }
        platform::PostMessage(it->second.target, it->second.msg, 0, 0);
        it = timeouts_.erase(it);
    }
    if (timeouts_.empty()) platform::KillTimer(eventWindow_, 1);
}

}  // namespace parlovine
