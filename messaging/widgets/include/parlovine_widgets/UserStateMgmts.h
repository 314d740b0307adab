// The own presence: its texts and pictures on the host's presence
// controls, the presence menu, and the thread that re-sends the own state to
// every friend at a random period.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "parlovine_model/FriendMgmts.h"
#include "parlovine_model/ParlovineVar.h"

class QWidget;
class QMenu;
class QObject;

namespace parlovine {

class TUserStateMgmt {
public:
    using StateChangedFn = std::function<void(uint8_t state, uint8_t flag)>;

    TUserStateMgmt(const TParlovineHost& host, const ParlovineControls& controls,
                   StateChangedFn onStateChanged);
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
    void SetLabel(QWidget* label, const std::u16string& text);
    void SetFontColorStyle(QWidget* w, int32_t color, uint8_t style);

    const TParlovineHost& host_;
    ParlovineControls controls_;
    StateChangedFn onStateChanged_;
    std::unique_ptr<QMenu> menu_;
    uint8_t state_ = 0;
};

}  // namespace parlovine
