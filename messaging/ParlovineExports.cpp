// The 18 functions the program resolves by name. No exception leaves them.
#include <cstdint>
#include <exception>

#include "parlovine_widgets/ParlovineMain.h"

// Gives each export C linkage, so its symbol is the bare name the program resolves. Default
// visibility keeps the symbol exported when the build hides other symbols.
#define PARLOVINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename Fn>
void Guard(Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        // This picks the UTF-8 HostLogLine overload, which converts the text to UTF-16 before
        // handing it to the host.
        parlovine::HostLogLine(0, std::string("Parlovine export error ") + e.what());
    } catch (...) {
    }
}

}  // namespace

PARLOVINE_EXPORT int32_t ParlovineInit(void* intf, const parlovine::ParlovineInitRec* rec) {
    Guard([&] { parlovine::Init(intf, rec); });
    // The host gets 0 whether Init did its work, returned early or threw.
    return 0;
}

PARLOVINE_EXPORT void ParlovineUninit() {
    Guard([] { parlovine::Uninit(); });
}

PARLOVINE_EXPORT void SetParams(int32_t paramType, const void* data, int32_t len) {
    Guard([&] { parlovine::SetParams(paramType, data, len); });
}

// Called directly rather than through Guard so that the pointer can be returned to the program.
PARLOVINE_EXPORT void* SetFunc(int32_t index, void* fn) {
    return parlovine::SetFunc(index, fn);
}

PARLOVINE_EXPORT void PutDoEvent(int32_t eventType, const void* data, int32_t len) {
    Guard([&] { parlovine::PutDoEvent(eventType, data, len); });
}

PARLOVINE_EXPORT void ChangeState(uint8_t state, uint8_t flag) {
    Guard([&] { parlovine::ChangeState(state, flag); });
}

PARLOVINE_EXPORT void BeforeLogout(uint8_t* allow, uint8_t force) {
    Guard([&] { parlovine::BeforeLogout(allow, force); });
}

PARLOVINE_EXPORT void TreeEdited(void* sender, void* node, char16_t* buffer, int32_t size) {
    Guard([&] { parlovine::TreeEdited(sender, node, buffer, size); });
}

PARLOVINE_EXPORT void RefreshFriendAll() {
    Guard([] { parlovine::RefreshFriendAll(); });
}

PARLOVINE_EXPORT void DoFriendInfoChanged(int32_t ignored, int32_t friendId) {
    Guard([&] { parlovine::DoFriendInfoChanged(ignored, friendId); });
}

PARLOVINE_EXPORT void DoShowHint(char16_t* text, int32_t size, uint8_t* show, void* hintInfo) {
    Guard([&] { parlovine::DoShowHint(text, size, show, hintInfo); });
}

PARLOVINE_EXPORT void EditGroupName() {
    Guard([] { parlovine::EditGroupName(); });
}

PARLOVINE_EXPORT void NewFriend() {
    Guard([] { parlovine::NewFriend(); });
}

PARLOVINE_EXPORT void NewGroup() {
    Guard([] { parlovine::NewGroup(); });
}

PARLOVINE_EXPORT void RemoveFriend(uint8_t flag) {
    Guard([&] { parlovine::RemoveFriend(flag); });
}

PARLOVINE_EXPORT void RemoveGroup() {
    Guard([] { parlovine::RemoveGroup(); });
}

// The two hook procedures are not wrapped either. Their result is whatever the host's own hook
// function returns, or 0 when none is set.
PARLOVINE_EXPORT int32_t HookMouseProc(int32_t code, int32_t wParam, int32_t lParam) {
    return parlovine::HookMouseProc(code, wParam, lParam);
}

PARLOVINE_EXPORT int32_t HookKeyboardProc(int32_t code, int32_t wParam, int32_t lParam) {
    return parlovine::HookKeyboardProc(code, wParam, lParam);
}
