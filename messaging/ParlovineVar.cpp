/*
 * Keeps the process-wide settings and host function slots that the exports fill in. SetParam reads
 * each id's raw data in its own way under the mutex: the pointer is kept, dereferenced, copied as
 * a string or copied byte-wise. The slot array is atomic and is read without the mutex. String
 * getters return copies taken under the lock, so callers on other threads get a whole value.
 * LangStr and HostLogLine lead back into the host through the stored text lookup and log
 * functions.
 */
#include "ParlovineVar.h"

#include <cstring>
#include <vector>

#include "TextUtil.h"

namespace parlovine {
namespace {

// Registry base that RegBase returns when the host set none or set an empty one.
constexpr const char* kDefaultRegBase = "Software\\Tarv1511\\Ombrix\\1.0";

// Copies UTF-16 units up to the first zero unit, so the data must be NUL-terminated.
std::u16string WideFrom(const void* data) {
    return std::u16string(static_cast<const char16_t*>(data));
}

}  // namespace

Settings& Settings::Instance() {
    // Function-local static: built on first use, one instance per process.
    static Settings settings;
    return settings;
}

void Settings::SetParam(int32_t id, const void* data, bool initialised) {
    // Null data is ignored before the lock is taken, so passing null never clears a stored
    // setting.
    if (data == nullptr) return;
    std::lock_guard lock(mutex_);
    switch (id) {
        case kParamConnection:
            // The pointer itself is the connection handle. It is kept only once the manager
            // exists, so the Init-time pass over the record skips it.
            if (initialised) connection_ = const_cast<void*>(data);
            break;
        case kParamResModule:
            // Here the data points at the module handle, so one level is dereferenced.
            resModule_ = *static_cast<void* const*>(data);
            break;
        case kParamLangStr:
            // The data pointer is the host's text lookup function itself.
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
            // Four bytes are copied, so the source needs no int32_t alignment.
            std::memcpy(&fontSize_, data, sizeof fontSize_);
            break;
        case kParamRegBase:
            regBase_ = static_cast<const char*>(data);
            break;
        case kParamDenyAddFriend:
            // Any nonzero byte means friend requests are denied.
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
            // The history folder is re-derived whenever the user folder is set. With
            // u"/data/user/" it becomes u"/data/user/MessageLog/", which relies on the host's
            // folder ending with the separator.
            historyFolder_ = userFolder_ + u"MessageLog" + kPathSep;
            break;
        default:
            break;
    }
}

void* Settings::SetFunc(int32_t index, void* fn) {
    // Out-of-range indexes store nothing; fn is returned either way.
    if (index >= 0 && index < kSlotCount) slots_[index] = fn;
    return fn;
}

void* Settings::Slot(int32_t index) const {
    // Out-of-range reads give null, which SlotAs callers treat as no function.
    if (index < 0 || index >= kSlotCount) return nullptr;
    return slots_[index];
}

void Settings::ClearCallSlots() {
    // Clears the consecutive run from kSlotCallFriend to kSlotSendFile; the hangup slot lies
    // outside that run and is cleared separately.
    for (int i = kSlotCallFriend; i <= kSlotSendFile; ++i) slots_[i] = nullptr;
    slots_[kSlotHangup] = nullptr;
}

void Settings::Reset() {
    // The slots are atomic, so they are cleared before the settings lock is taken.
    for (auto& s : slots_) s = nullptr;
    std::lock_guard lock(mutex_);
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
}

std::u16string Settings::OwnName() const {
    std::lock_guard lock(mutex_);
    return ownName_;
}
std::string Settings::FontName() const {
    std::lock_guard lock(mutex_);
    return fontName_;
}
std::string Settings::RegBase() const {
    std::lock_guard lock(mutex_);
    // An empty stored base falls back to kDefaultRegBase.
    return regBase_.empty() ? kDefaultRegBase : regBase_;
}
std::u16string Settings::AppFolder() const {
    std::lock_guard lock(mutex_);
    return appFolder_;
}
std::u16string Settings::ImageFolder() const {
    std::lock_guard lock(mutex_);
    return imageFolder_;
}
std::string Settings::PasswordKey() const {
    std::lock_guard lock(mutex_);
    return passwordKey_;
}
std::u16string Settings::UserFolder() const {
    std::lock_guard lock(mutex_);
    return userFolder_;
}
std::u16string Settings::HistoryFolder() const {
    std::lock_guard lock(mutex_);
    return historyFolder_;
}

std::u16string LangStr(int32_t id) {
    TGetLangStr fn = Settings::Instance().LangStr();
    if (fn == nullptr) return {};
    // Starts with 256 units; the code treats the host's return as the text's full length, which
    // may exceed the buffer.
    std::vector<char16_t> buf(256);
    int32_t n = fn(id, buf.data(), static_cast<int32_t>(buf.size()));
    // A length of 256 or more triggers one retry with room for n units plus the terminator. For a
    // 300-unit text the buffer grows to 301 and the second call returns 300.
    if (n >= static_cast<int32_t>(buf.size())) {
        buf.resize(static_cast<size_t>(n) + 1);
        n = fn(id, buf.data(), static_cast<int32_t>(buf.size()));
    }
    // Zero or a negative result means no text.
    if (n <= 0) return {};
    // Clamped to buf.size()-1, so the copy stays inside the buffer even if the second call reports
    // more than the resized buffer holds. In the 300-unit example, min(300, 300) keeps all 300
    // units.
    return std::u16string(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size() - 1));
}

void HostLogLine(int32_t level, const std::u16string& text) {
    // Does nothing while the log slot is empty, so logging before SetFunc is silent.
    if (auto fn = Settings::Instance().SlotAs<THostLog>(kSlotLog)) fn(level, text.c_str());
}

void HostLogLine(int32_t level, const std::string& utf8) {
    // Converts UTF-8 with FromUtf8 and hands the result to the UTF-16 overload.
    HostLogLine(level, FromUtf8(utf8));
}

}  // namespace parlovine
