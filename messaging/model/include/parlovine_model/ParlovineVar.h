// What crosses the boundary between the program and this library: the init
// record, the settings that SetParams stores and the host-function slots.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "parlovine/Parlovine.h"

namespace parlovine {

// The program as this library sees it, built from the init record: its
// controls, the settings SetParams stores and the host-function slots. It is
// the one place that turns a slot into a function; every call below does
// nothing (or answers kNoSlotResult / 0 / null) while its slot is empty.
// Settings are written on the main thread; the slots are read from the
// presence refresh and status threads too, so they are atomic.
inline constexpr int32_t kNoSlotResult = 257;

class TParlovineHost {
public:
    TParlovineHost() = default;
    // Reads the record's controls, settings and slots; ids 0 and 3 are taken too.
    explicit TParlovineHost(const ParlovineInitRec& rec);
    TParlovineHost(const TParlovineHost&) = delete;
    TParlovineHost& operator=(const TParlovineHost&) = delete;

    // What Init does: the record's controls, settings (0 and 3 only once
    // `initialised`) and slots over what SetParams/SetFunc stored before.
    void TakeRecord(const ParlovineInitRec& rec, bool initialised);
    const ParlovineControls& Controls() const { return controls_; }

    // Stores one setting; nil data and unknown ids change nothing. `initialised`
    // tells whether ids 0 and 3 may be taken.
    void SetParam(int32_t id, const void* data, bool initialised);
    void* SetFunc(int32_t index, void* fn);
    void* Slot(int32_t index) const;
    // Empties slots 6-16 and 29 (uninit); the others and the settings stay.
    void ClearCallSlots();
    // Back to the state of a freshly loaded library (tests).
    void Reset();

    void* Connection() const { return connection_; }
    void* ResModule() const { return resModule_; }
    TGetLangStr LangStrFn() const { return langStr_; }
    std::u16string OwnName() const;
    std::string FontName() const;
    uint8_t FontCharset() const { return fontCharset_; }
    int32_t FontSize() const { return fontSize_; }
    std::string RegBase() const;  // the default key when empty
    bool DenyAddFriendReq() const { return deny_; }
    int32_t TreeColor() const { return treeColor_; }
    std::u16string AppFolder() const;
    std::u16string ImageFolder() const;
    std::string PasswordKey() const;
    // The service's web site (host[:port]); empty (the built-in host) until
    // the program names one.
    std::string WebSite() const;
    std::u16string UserFolder() const;
    std::u16string HistoryFolder() const;

    // Text by number through the program's lookup (empty without one).
    std::u16string Text(int32_t id) const;

    // Slot 0.
    void Log(int32_t level, const std::u16string& text) const;
    // Slots 1-8 and 17-29: the program's side.
    void SetFontColorStyle(void* widget, int32_t color, uint8_t style) const;
    void* TreeAddChild(void* tree, void* parent, const char16_t* text) const;
    void TreeClear(void* tree) const;
    void TreeDeleteNode(void* tree, void* node) const;
    void SetNodeText(void* node, const char16_t* text) const;
    void CallFriend(int32_t friendId, const char16_t* name, const char* number) const;
    void ShowUserInfo(int32_t userId) const;
    void StateChanged(int32_t state) const;
    int32_t MouseHook(int32_t code, int32_t wParam, int32_t lParam) const;
    int32_t KeyboardHook(int32_t code, int32_t wParam, int32_t lParam) const;
    void* TreeInsertNode(void* tree, void* node, const char16_t* text) const;
    void GroupCreated(int32_t* groupRec, const char16_t* caption) const;
    void GroupDeleted(int32_t groupId) const;
    void GroupRenamed(int32_t groupId, const char16_t* caption) const;
    void FriendAdded(int32_t friendId, int32_t groupId, uint8_t flag) const;
    void FriendRemoved(int32_t friendId) const;
    void FriendMoved(int32_t friendId, int32_t groupId, const char16_t* name) const;
    void NewFriend() const;
    void SetBrushColor(void* widget, int32_t color) const;
    void SetLabelCaption(void* label, const char16_t* text) const;
    void Hangup(int32_t value) const;
    // Slots 9-16: the call client, unchanged; kNoSlotResult without calling.
    int32_t AnswerAddAsFriendReq(uint8_t accept, int32_t asker) const;
    int32_t StatusNotify(uint8_t state, int32_t target, uint8_t replyWanted) const;
    int32_t CreateSession(uint8_t* sessionId) const;
    int32_t InviteFriend(const uint8_t* sessionId, int32_t number) const;
    int32_t SecedeSession(const uint8_t* sessionId) const;
    int32_t SendChatMessage(const uint8_t* sessionId, uint8_t kind, int32_t languageId,
                            uint8_t isWide, const char* fontName, uint16_t fontSize,
                            int32_t fontColor, uint8_t fontStyle, const void* text) const;
    // Slot 31: slot 15 with the message's stamp; kNoSlotResult when the host has none.
    int32_t SendChatMessageAs(const uint8_t* sessionId, uint8_t kind, int32_t languageId,
                              uint8_t isWide, const char* fontName, uint16_t fontSize,
                              int32_t fontColor, uint8_t fontStyle, const void* text,
                              uint32_t tick) const;
    bool CanStamp() const { return Slot(kSlotSendChatMessageAs) != nullptr; }
    // Slot 30: names a received message's receipt once it is stored, or cannot be (0:
    // nothing to name).
    void ChatMessageStored(uint32_t receipt, bool stored) const;

private:
    template <typename Fn>
    Fn SlotAs(int32_t index) const {
        return reinterpret_cast<Fn>(Slot(index));
    }

    mutable std::mutex mutex_;
    ParlovineControls controls_;
    std::array<std::atomic<void*>, kSlotCount> slots_{};
    void* connection_ = nullptr;
    void* resModule_ = nullptr;
    std::atomic<TGetLangStr> langStr_ = nullptr;
    std::u16string ownName_;
    std::string fontName_;
    uint8_t fontCharset_ = 0;
    int32_t fontSize_ = 0;
    std::string regBase_;
    std::atomic<bool> deny_ = false;
    int32_t treeColor_ = 0;
    std::u16string appFolder_, imageFolder_, userFolder_, historyFolder_;
    std::string passwordKey_;
    std::string webSite_;
};

// The host of the loaded library. The exports carry no context, so what the
// program sets before Init, and the texts and log lines of widgets, reach the
// library here; classes are handed the host instead.
TParlovineHost& ModuleHost();

// Text by number through the module host's lookup (empty without one).
std::u16string LangStr(int32_t id);
// Writes a log line through the module host's slot 0.
void HostLogLine(int32_t level, const std::u16string& text);
void HostLogLine(int32_t level, const std::string& utf8);

}  // namespace parlovine
