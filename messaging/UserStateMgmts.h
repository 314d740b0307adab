// The own presence: its codes, texts and pictures on the host's presence
// controls, the presence menu, and the thread that re-sends the own state to
// every friend at a random period.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FriendMgmts.h"

class QWidget;
class QMenu;
class QObject;

namespace parlovine {

enum PresenceState : uint8_t {
    kStateOffline = 0,
    kStateOnline = 1,
    kStateOnline2 = 2,
    kStateBusy = 3,
    kStateBrb = 4,
    kStateAway = 5,
    kStateOnThePhone = 6,
    kStateLunch = 7,
    kStateAppearOffline = 8,
};

// Offline for others: 0 and 8.
inline bool IsOfflineState(uint8_t state) {
    return state == 0 || state == 8;
}

struct TPresenceControls {
    QWidget* StateButton = nullptr;
    QWidget* CaptionLabel = nullptr;
    QWidget* StateLabel = nullptr;
    QWidget* StatePicture = nullptr;
    QWidget* StatePanel = nullptr;
};

class TUserStateMgmt {
public:
    using StateChangedFn = std::function<void(uint8_t state, uint8_t flag)>;

    TUserStateMgmt(const TPresenceControls& controls, StateChangedFn onStateChanged);
    ~TUserStateMgmt();
    TUserStateMgmt(const TUserStateMgmt&) = delete;
    TUserStateMgmt& operator=(const TUserStateMgmt&) = delete;

    void SetState(uint8_t state, uint8_t flag);
    uint8_t State() const { return state_; }
    static int32_t StateText(uint8_t state, bool isFriend);
    static int StateImageIndex(uint8_t state);
    static const char* StatePicture48(uint8_t state);
    void RefreshTexts();
    void StateButtonClick();
    QMenu* Menu() const { return menu_.get(); }

private:
    void BuildControls();
    void ShowPicture(uint8_t state);

    TPresenceControls controls_;
    StateChangedFn onStateChanged_;
    std::unique_ptr<QMenu> menu_;
    uint8_t state_ = 0;
};

// Re-sends the own state to each friend not notified for P seconds, P drawn
// once in 300..599. Ticks are milliseconds of an injectable clock.
class TStateChecker {
public:
    using TickFn = std::function<uint32_t()>;
    using RefreshFn = std::function<void(const TFriendPtr&)>;
    using LogFn = std::function<void(int32_t level, const std::string& text)>;

    TStateChecker(const TFriendTable& friends, RefreshFn onRefresh, TickFn tick,
                  std::chrono::milliseconds passPause = std::chrono::milliseconds(100),
                  LogFn log = {});
    ~TStateChecker();
    TStateChecker(const TStateChecker&) = delete;
    TStateChecker& operator=(const TStateChecker&) = delete;

    uint32_t PeriodSeconds() const { return period_; }
    void Terminate();
    // Completed passes (tests wait on it).
    uint64_t Passes() const;

    static uint32_t DrawPeriod();
    static uint32_t SteadyTick();

private:
    void Execute();

    const TFriendTable& friends_;
    RefreshFn onRefresh_;
    TickFn tick_;
    std::chrono::milliseconds passPause_;
    LogFn log_;
    uint32_t period_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool terminated_ = false;
    uint64_t passes_ = 0;
    std::thread thread_;
};

}  // namespace parlovine
