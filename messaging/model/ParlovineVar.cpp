/*
 * Holds, for the whole module, what the host program handed over: parameters are copied into
 * members under one mutex, and host function pointers sit in numbered slots. TakeRecord takes an
 * init record by copying the controls, then passing each parameter through SetParam and each
 * function through SetFunc. A null parameter is skipped and keeps its old value. Getters return
 * copies under the mutex. Each call wrapper looks up its slot and does nothing, or returns null, 0
 * or kNoSlotResult, when the host left that slot empty. Reset empties slots and parameters, and
 * the free functions at the end reach the single instance from ModuleHost.
 */
#include "parlovine_model/ParlovineVar.h"

#include <cstring>
#include <vector>

#include "foundation/Funbase.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

// Registry base that RegBase returns when the host gave none or gave an empty one.
constexpr const char* kDefaultRegBase = "Software\\Tarv1511\\Ombrix\\1.0";

// Copies a null-terminated UTF-16 string out of host memory into an owned string; the host's
// pointer is not kept.
std::u16string WideFrom(const void* data) {
    return std::u16string(static_cast<const char16_t*>(data));
}

}  // namespace

// Function-local static, built on the first call; every caller shares this one host.
TParlovineHost& ModuleHost() {
    static TParlovineHost host;
    return host;
}

// A host built from a record also takes the connection and own name, because initialised is passed
// as true.
TParlovineHost::TParlovineHost(const ParlovineInitRec& rec) {
    TakeRecord(rec, true);
}

void TParlovineHost::TakeRecord(const ParlovineInitRec& rec, bool initialised) {
    {
        std::lock_guard lock(mutex_);
        controls_ = rec.Controls;
    }
    // Parameter ids run from 0 up to and including kParamUserFolder. Null entries change nothing,
    // since SetParam returns early on null.
    for (int32_t i = 0; i <= kParamUserFolder; ++i) SetParam(i, rec.Params[i], initialised);
    for (int32_t i = 0; i < kSlotCount; ++i) SetFunc(i, rec.Funcs[i]);
}

// When initialised is false, the connection and own name keep their values while the other
// parameters are overwritten. What data means depends on id: for the connection and the string
// lookup the pointer is the value itself, while the other ids point at their value.
void TParlovineHost::SetParam(int32_t id, const void* data, bool initialised) {
    if (data == nullptr) return;
    std::lock_guard lock(mutex_);
    switch (id) {
        case kParamConnection:
            if (initialised) connection_ = const_cast<void*>(data);
            break;
        case kParamResModule:
            // data points at the module handle, which is read out; the pointer to it is not
            // stored.
            resModule_ = *static_cast<void* const*>(data);
            break;
        case kParamLangStr:
            // Here the pointer itself is the host's string lookup function, and it is stored as
            // given.
            langStr_ = reinterpret_cast<TGetLangStr>(const_cast<void*>(data));
            break;
        case kParamOwnName:
            if (initialised) ownName_ = WideFrom(data);
            break;
        case kParamFontName:
            fontName_ = static_cast<const char*>(data);
            break;
        case kParamFontCharset:
            fontCharset_ = *static_cast<const uint8_t*>(data);
            break;
        case kParamFontSize:
            // memcpy reads the bytes without assuming that data is aligned for the member's type.
            std::memcpy(&fontSize_, data, sizeof fontSize_);
            break;
        case kParamRegBase:
            regBase_ = static_cast<const char*>(data);
            break;
        case kParamDenyAddFriend:
            deny_ = *static_cast<const uint8_t*>(data) != 0;
            break;
        case kParamTreeColor:
            std::memcpy(&treeColor_, data, sizeof treeColor_);
            break;
        case kParamAppFolder:
            appFolder_ = WideFrom(data);
            break;
        case kParamImageFolder:
            imageFolder_ = WideFrom(data);
            break;
        case kParamPasswordKey:
            passwordKey_ = static_cast<const char*>(data);
            break;
        case kParamUserFolder:
            userFolder_ = WideFrom(data);
            // The history folder is derived only here, so each new user folder replaces it. No
            // separator is inserted between the two parts: for "D/" the result is "D/MessageLog"
            // followed by kPathSep.
            historyFolder_ = userFolder_ + u"MessageLog" + kPathSep;
            break;
        case kParamWebSite:
            webSite_ = static_cast<const char*>(data);
            break;
        default:
            break;
    }
}

// An index outside 0..kSlotCount-1 is ignored, and fn is returned either way.
void* TParlovineHost::SetFunc(int32_t index, void* fn) {
    if (index >= 0 && index < kSlotCount) slots_[index] = fn;
    return fn;
}

// An out-of-range index reads as an empty slot, so the wrappers treat it like a function the host
// never gave.
void* TParlovineHost::Slot(int32_t index) const {
    if (index < 0 || index >= kSlotCount) return nullptr;
    return slots_[index];
}

// Empties only the call-related slots: kSlotCallFriend through kSlotSendFile, plus hang-up,
// stored-message and send-as. The UI, tree and log slots keep their functions.
void TParlovineHost::ClearCallSlots() {
    for (int i = kSlotCallFriend; i <= kSlotSendFile; ++i) slots_[i] = nullptr;
    slots_[kSlotHangup] = nullptr;
    slots_[kSlotChatMessageStored] = nullptr;
    slots_[kSlotSendChatMessageAs] = nullptr;
}

// Clears the slots first, then every parameter under the mutex, back to the values a default-built
// host has.
void TParlovineHost::Reset() {
    for (auto& s : slots_) s = nullptr;
    std::lock_guard lock(mutex_);
    controls_ = {};
    connection_ = resModule_ = nullptr;
    langStr_ = nullptr;
    ownName_.clear();
    fontName_.clear();
    fontCharset_ = 0;
    fontSize_ = 0;
    regBase_.clear();
    deny_ = false;
    treeColor_ = 0;
    appFolder_.clear();
    imageFolder_.clear();
    userFolder_.clear();
    historyFolder_.clear();
    passwordKey_.clear();
    webSite_.clear();
}

std::u16string TParlovineHost::OwnName() const {
    std::lock_guard lock(mutex_);
    return ownName_;
}
std::string TParlovineHost::FontName() const {
    std::lock_guard lock(mutex_);
    return fontName_;
}
std::string TParlovineHost::RegBase() const {
    std::lock_guard lock(mutex_);
    // An empty base counts as not given, so the default base is returned in its place.
    return regBase_.empty() ? kDefaultRegBase : regBase_;
}
std::u16string TParlovineHost::AppFolder() const {
    std::lock_guard lock(mutex_);
    return appFolder_;
}
std::u16string TParlovineHost::ImageFolder() const {
    std::lock_guard lock(mutex_);
    return imageFolder_;
}
std::string TParlovineHost::PasswordKey() const {
    std::lock_guard lock(mutex_);
    return passwordKey_;
}
std::string TParlovineHost::WebSite() const {
    std::lock_guard lock(mutex_);
    return webSite_;
}
std::u16string TParlovineHost::UserFolder() const {
    std::lock_guard lock(mutex_);
    return userFolder_;
}
std::u16string TParlovineHost::HistoryFolder() const {
    std::lock_guard lock(mutex_);
    return historyFolder_;
}

// Calls the host's lookup with a 256-unit buffer. A result that fills the buffer is taken as the
// needed length: the buffer grows to n + 1 and the lookup runs again (n = 300 resizes to 301). The
// copy is capped at one less than the buffer, so an oversized second answer is cut short. A
// missing lookup, or a zero or negative result, yields an empty string.
std::u16string TParlovineHost::Text(int32_t id) const {
    TGetLangStr fn = langStr_;
    if (fn == nullptr) return {};
    std::vector<char16_t> buf(256);
    int32_t n = fn(id, buf.data(), static_cast<int32_t>(buf.size()));
    if (n >= static_cast<int32_t>(buf.size())) {
        buf.resize(static_cast<size_t>(n) + 1);
        n = fn(id, buf.data(), static_cast<int32_t>(buf.size()));
    }
    if (n <= 0) return {};
    return std::u16string(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size() - 1));
}

void TParlovineHost::Log(int32_t level, const std::u16string& text) const {
    // The wrappers below share one pattern: the slot is cast to the host function's signature and
    // called only when it is set, so an empty slot makes the call a no-op.
    if (auto fn = SlotAs<THostLog>(kSlotLog)) fn(level, text.c_str());
}
void TParlovineHost::SetFontColorStyle(void* widget, int32_t color, uint8_t style) const {
    if (auto fn = SlotAs<THostSetFontColorStyle>(kSlotSetFontColorStyle)) fn(widget, color, style);
}
void* TParlovineHost::TreeAddChild(void* tree, void* parent, const char16_t* text) const {
    auto fn = SlotAs<THostTreeAddChild>(kSlotTreeAddChild);
    return fn ? fn(tree, parent, text) : nullptr;
}
void TParlovineHost::TreeClear(void* tree) const {
    if (auto fn = SlotAs<THostTreeClear>(kSlotTreeClear)) fn(tree);
}
void TParlovineHost::TreeDeleteNode(void* tree, void* node) const {
    if (auto fn = SlotAs<THostTreeDeleteNode>(kSlotTreeDeleteNode)) fn(tree, node);
}
void TParlovineHost::SetNodeText(void* node, const char16_t* text) const {
    if (auto fn = SlotAs<THostSetNodeText>(kSlotSetNodeText)) fn(node, text);
}
void TParlovineHost::CallFriend(int32_t friendId, const char16_t* name, const char* number) const {
    if (auto fn = SlotAs<THostCallFriend>(kSlotCallFriend)) fn(friendId, name, number);
}
void TParlovineHost::ShowUserInfo(int32_t userId) const {
    if (auto fn = SlotAs<THostShowUserInfo>(kSlotShowUserInfo)) fn(userId);
}
void TParlovineHost::StateChanged(int32_t state) const {
    if (auto fn = SlotAs<THostStateChanged>(kSlotStateChanged)) fn(state);
}
int32_t TParlovineHost::MouseHook(int32_t code, int32_t wParam, int32_t lParam) const {
    auto fn = SlotAs<THostHookProc>(kSlotMouseHook);
    return fn ? fn(code, wParam, lParam) : 0;
}
int32_t TParlovineHost::KeyboardHook(int32_t code, int32_t wParam, int32_t lParam) const {
    auto fn = SlotAs<THostHookProc>(kSlotKeyboardHook);
    return fn ? fn(code, wParam, lParam) : 0;
}
void* TParlovineHost::TreeInsertNode(void* tree, void* node, const char16_t* text) const {
    auto fn = SlotAs<THostTreeInsertNode>(kSlotTreeInsertNode);
    return fn ? fn(tree, node, text) : nullptr;
}
void TParlovineHost::GroupCreated(int32_t* groupRec, const char16_t* caption) const {
    if (auto fn = SlotAs<THostGroupCreated>(kSlotGroupCreated)) fn(groupRec, caption);
}
void TParlovineHost::GroupDeleted(int32_t groupId) const {
    if (auto fn = SlotAs<THostGroupDeleted>(kSlotGroupDeleted)) fn(groupId);
}
void TParlovineHost::GroupRenamed(int32_t groupId, const char16_t* caption) const {
    if (auto fn = SlotAs<THostGroupRenamed>(kSlotGroupRenamed)) fn(groupId, caption);
}
void TParlovineHost::FriendAdded(int32_t friendId, int32_t groupId, uint8_t flag) const {
    if (auto fn = SlotAs<THostFriendAdded>(kSlotFriendAdded)) fn(friendId, groupId, flag);
}
void TParlovineHost::FriendRemoved(int32_t friendId) const {
    if (auto fn = SlotAs<THostFriendRemoved>(kSlotFriendRemoved)) fn(friendId);
}
void TParlovineHost::FriendMoved(int32_t friendId, int32_t groupId, const char16_t* name) const {
    if (auto fn = SlotAs<THostFriendMoved>(kSlotFriendMoved)) fn(friendId, groupId, name);
}
void TParlovineHost::NewFriend() const {
    if (auto fn = SlotAs<THostNewFriend>(kSlotNewFriend)) fn();
}
void TParlovineHost::SetBrushColor(void* widget, int32_t color) const {
    if (auto fn = SlotAs<THostSetBrushColor>(kSlotSetBrushColor)) fn(widget, color);
}
void TParlovineHost::SetLabelCaption(void* label, const char16_t* text) const {
    if (auto fn = SlotAs<THostSetLabelCaption>(kSlotSetLabelCaption)) fn(label, text);
}
void TParlovineHost::Hangup(int32_t value) const {
    if (auto fn = SlotAs<THostHangup>(kSlotHangup)) fn(value);
}

int32_t TParlovineHost::AnswerAddAsFriendReq(uint8_t accept, int32_t asker) const {
    auto fn = SlotAs<TJxAnswerAddAsFriendReq>(kSlotAnswerAddAsFriendReq);
    // Calls into the call client return kNoSlotResult in place of a result code when their slot is
    // empty.
    return fn ? fn(accept, asker) : kNoSlotResult;
}
int32_t TParlovineHost::StatusNotify(uint8_t state, int32_t target, uint8_t replyWanted) const {
    auto fn = SlotAs<TJxStatusNotify>(kSlotStatusNotify);
    return fn ? fn(state, target, replyWanted) : kNoSlotResult;
}
int32_t TParlovineHost::CreateSession(uint8_t* sessionId) const {
    auto fn = SlotAs<TJxCreateSession>(kSlotCreateSession);
    return fn ? fn(sessionId) : kNoSlotResult;
}
int32_t TParlovineHost::InviteFriend(const uint8_t* sessionId, int32_t number) const {
    auto fn = SlotAs<TJxInviteFriend>(kSlotInviteFriend);
    return fn ? fn(sessionId, number) : kNoSlotResult;
}
int32_t TParlovineHost::SecedeSession(const uint8_t* sessionId) const {
    auto fn = SlotAs<TJxSecedeSession>(kSlotSecedeSession);
    return fn ? fn(sessionId) : kNoSlotResult;
}
int32_t TParlovineHost::SendChatMessage(const uint8_t* sessionId, uint8_t kind, int32_t languageId,
                                        uint8_t isWide, const char* fontName, uint16_t fontSize,
                                        int32_t fontColor, uint8_t fontStyle,
                                        const void* text) const {
    auto fn = SlotAs<TJxSendChatMessage>(kSlotSendChatMessage);
    return fn ? fn(sessionId, kind, languageId, isWide, fontName, fontSize, fontColor, fontStyle,
                   text)
              : kNoSlotResult;
}

int32_t TParlovineHost::SendChatMessageAs(const uint8_t* sessionId, uint8_t kind,
                                          int32_t languageId, uint8_t isWide, const char* fontName,
                                          uint16_t fontSize, int32_t fontColor, uint8_t fontStyle,
                                          const void* text, uint32_t tick) const {
    auto fn = SlotAs<TJxSendChatMessageAs>(kSlotSendChatMessageAs);
    return fn ? fn(sessionId, kind, languageId, isWide, fontName, fontSize, fontColor, fontStyle,
                   text, tick)
              : kNoSlotResult;
}

void TParlovineHost::ChatMessageStored(uint32_t receipt, bool stored) const {
    // Receipt 0 means there is nothing to acknowledge, so the host is not called. The bool goes
    // out as 1 or 0.
    if (receipt == 0) return;
    if (auto fn = SlotAs<TJxChatMessageStored>(kSlotChatMessageStored)) fn(receipt, stored ? 1 : 0);
}

// Module-wide shortcuts through the single ModuleHost instance.
std::u16string LangStr(int32_t id) {
    return ModuleHost().Text(id);
}

void HostLogLine(int32_t level, const std::u16string& text) {
    ModuleHost().Log(level, text);
}

// Converts the UTF-8 text to UTF-16 and logs it through the same host slot.
void HostLogLine(int32_t level, const std::string& utf8) {
    HostLogLine(level, jx::Utf8ToUtf16(utf8));
}

}  // namespace parlovine
