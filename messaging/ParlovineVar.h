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

// Settings store. Written on the main thread; the slots are read from the
// presence refresh and status threads too, so they are atomic.
class Settings {
public:
    static Settings& Instance();

    // Stores one setting; nil data and unknown ids change nothing. `initialised`
    // tells whether ids 0 and 3 may be taken.
    void SetParam(int32_t id, const void* data, bool initialised);
    void* SetFunc(int32_t index, void* fn);
    void* Slot(int32_t index) const;
    template <typename Fn>
    Fn SlotAs(int32_t index) const {
        return reinterpret_cast<Fn>(Slot(index));
    }
    // Empties slots 6-16 and 29 (uninit); the others and the settings stay.
    void ClearCallSlots();
    // Back to the state of a freshly loaded library (tests).
    void Reset();

    void* Connection() const { return connection_; }
    void* ResModule() const { return resModule_; }
    TGetLangStr LangStr() const { return langStr_; }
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
    std::u16string UserFolder() const;
    std::u16string HistoryFolder() const;

private:
    mutable std::mutex mutex_;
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
};

// Text by number through the host's lookup (empty without one).
std::u16string LangStr(int32_t id);
// Writes a log line through slot 0.
void HostLogLine(int32_t level, const std::u16string& text);
void HostLogLine(int32_t level, const std::string& utf8);

}  // namespace parlovine
