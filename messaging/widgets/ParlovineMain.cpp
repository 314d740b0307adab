#include "parlovine_widgets/ParlovineMain.h"

#include <algorithm>
#include <memory>
#include <new>

#include "parlovine_model/ChatEventRecords.h"

namespace parlovine {
namespace {

// Ended by Uninit, while its windows and sessions can still end in order. One
// the host never ended is left alone at the process's exit, never destroyed:
// exit's destructors would end it after the tables and the application it uses.
using ManagerSlot = std::unique_ptr<TChatMgmt>;
alignas(ManagerSlot) unsigned char gManagerStorage[sizeof(ManagerSlot)];
ManagerSlot& gManager = *new (gManagerStorage) ManagerSlot();
TChatMgmt::Options gOptions;

}  // namespace

int32_t Init(void* /*intf*/, const ParlovineInitRec* rec) {
    if (gManager || rec == nullptr) return 0;
    // The host is the record over what SetParams/SetFunc stored before.
    ModuleHost().TakeRecord(*rec, true);
    gManager = std::make_unique<TChatMgmt>(ModuleHost(), gOptions);
    return 0;
}

void Uninit() {
    gManager.reset();
    ModuleHost().ClearCallSlots();
}

bool IsInitialised() {
    return gManager != nullptr;
}
TChatMgmt* Manager() {
    return gManager.get();
}
void SetManagerOptions(TChatMgmt::Options options) {
    gOptions = std::move(options);
}

void SetParams(int32_t paramType, const void* data, int32_t /*len*/) {
    TParlovineHost& s = ModuleHost();
    s.SetParam(paramType, data, gManager != nullptr);
    if (!gManager || data == nullptr) return;
    switch (paramType) {
        case kParamConnection:
            gManager->SetConnection(s.Connection());
            break;
        case kParamOwnName:
            gManager->SetOwnName(s.OwnName());
            break;
        case kParamDenyAddFriend:
            gManager->SetDenyAddFriendReq(s.DenyAddFriendReq());
            break;
        case kParamLangStr:
            gManager->Relabel();
            break;
        case kParamTreeColor:
            // Every item takes the new colour, not only those made afterwards.
            gManager->Tree().RestyleAll();
            break;
        default:
            break;
    }
}

void* SetFunc(int32_t index, void* fn) {
    return ModuleHost().SetFunc(index, fn);
}

void PutDoEvent(int32_t eventType, const void* data, int32_t len) {
    if (gManager)
        gManager->QueueEvent(eventType, data, len);
    else  // nothing here to store a message: its sender is not told it arrived
        ModuleHost().ChatMessageStored(ChatReceiptOf(eventType, data, len), false);
}

void ChangeState(uint8_t state, uint8_t flag) {
    if (gManager) gManager->SetState(state, flag);
}

void BeforeLogout(uint8_t* allow, uint8_t force) {
    if (allow == nullptr) return;
    // Not started (or its start failed): nothing here may hold the logout up.
    if (!gManager) {
        *allow = 1;
        return;
    }
    gManager->ConfirmLogout(*allow, force);
}

void TreeEdited(void* /*sender*/, void* node, char16_t* buffer, int32_t size) {
    if (gManager) gManager->TreeEdited(node, buffer, size);
}

void RefreshFriendAll() {
    if (gManager) gManager->RefreshFriendAll();
}

void DoFriendInfoChanged(int32_t /*ignored*/, int32_t friendId) {
    if (gManager) gManager->FriendInfoChanged(friendId);
}

void DoShowHint(char16_t* text, int32_t size, uint8_t* show, void* hintInfo) {
    if (!gManager || text == nullptr || size < 1) return;
    text[0] = 0;
    if (show) *show = 0;
    auto* info = static_cast<THintInfo*>(hintInfo);
    // Only the friend tree has tips of its own.
    if (info == nullptr || info->HintControl == nullptr ||
        info->HintControl != gManager->Tree().View())
        return;
    const TNodeHint hint = gManager->Tree().GetNodeHint({info->CursorX, info->CursorY});
    const size_t n = std::min(hint.text.size(), static_cast<size_t>(size) - 1);
    std::copy(hint.text.begin(), hint.text.begin() + static_cast<long>(n), text);
    text[n] = 0;
    if (show) *show = hint.show ? 1 : 0;
    info->ReshowTimeout = hint.reshowMs;
    info->HideTimeout = hint.hideMs;
    if (hint.show) {
        info->RectLeft = hint.cursorRect.left();
        info->RectTop = hint.cursorRect.top();
        info->RectRight = hint.cursorRect.right() + 1;
        info->RectBottom = hint.cursorRect.bottom() + 1;
    }
}

void EditGroupName() {
    if (gManager) gManager->Tree().EditGroupName();
}

void NewFriend() {
    if (!gManager) return;
    ModuleHost().NewFriend();
}

void NewGroup() {
    if (gManager) gManager->Tree().NewGroup();
}
void RemoveFriend(uint8_t flag) {
    if (gManager) gManager->Tree().RemoveFriendNode(nullptr, flag);
}
void RemoveGroup() {
    if (gManager) gManager->Tree().RemoveGroupNode(nullptr, 1);
}

int32_t HookMouseProc(int32_t code, int32_t wParam, int32_t lParam) {
    return ModuleHost().MouseHook(code, wParam, lParam);
}

int32_t HookKeyboardProc(int32_t code, int32_t wParam, int32_t lParam) {
    return ModuleHost().KeyboardHook(code, wParam, lParam);
}

}  // namespace parlovine
