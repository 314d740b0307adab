/*
 * Holds the single chat manager and routes every export to it. Init stores the host's params and
 * function slots in Settings before creating the manager. It then re-applies the connection and
 * own name, which Settings takes only once the manager exists. Later SetParams calls store the
 * value and push the few that the manager mirrors. Most event exports do nothing until Init has
 * run, while SetFunc and the hook procedures work from Settings alone.
 */
#include "ParlovineMain.h"

#include <memory>

namespace parlovine {
namespace {

std::unique_ptr<TChatMgmt> gManager;
// Options handed to the manager that Init builds; SetManagerOptions must run before Init for them
// to apply.
TChatMgmt::Options gOptions;

}  // namespace

int32_t Init(void* /*intf*/, const ParlovineInitRec* rec) {
    // A second Init while a manager exists, or a null record, changes nothing and still returns 0.
    if (gManager || rec == nullptr) return 0;
    // Ids 0..30 are stored while gManager is still null, so SetParams only records them, and the
    // connection and own name are skipped in this pass.
    for (int32_t i = 0; i <= 30; ++i) SetParams(i, rec->Params[i], 0);
    for (int32_t i = 0; i <= 30; ++i) SetFunc(i, rec->Funcs[i]);
    // Settings taken only once the manager exists need it first.
    gManager = std::make_unique<TChatMgmt>(*rec, gOptions);
    // With the manager in place, initialised is now true, so these two are finally taken from the
    // record.
    Settings::Instance().SetParam(kParamConnection, rec->Params[kParamConnection], true);
    Settings::Instance().SetParam(kParamOwnName, rec->Params[kParamOwnName], true);
    gManager->SetConnection(Settings::Instance().Connection());
    return 0;
}

void Uninit() {
    gManager.reset();
    // Only the call slots are emptied; other slots and every stored setting survive into a later
    // Init.
    Settings::Instance().ClearCallSlots();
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
    Settings& s = Settings::Instance();
    // The value is stored even before Init; only the connection and own name depend on the manager
    // existing.
    s.SetParam(paramType, data, gManager != nullptr);
    // Before Init, or with null data, nothing is forwarded to the manager.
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
            // A new text lookup function can change every label, so the manager relabels rather
            // than copying a value.
            gManager->Relabel();
            break;
        default:
            break;
    }
}

void* SetFunc(int32_t index, void* fn) {
    return Settings::Instance().SetFunc(index, fn);
}

void PutDoEvent(int32_t eventType, const void* data, int32_t len) {
    if (gManager) gManager->QueueEvent(eventType, data, len);
}

void ChangeState(uint8_t state, uint8_t flag) {
    if (gManager) gManager->SetState(state, flag);
}

void BeforeLogout(uint8_t* allow, uint8_t force) {
    // With a null allow pointer the host's answer is left untouched.
    if (!gManager || allow == nullptr) return;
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

void DoShowHint(char16_t* text, int32_t size, uint8_t* show, void* /*hintInfo*/) {
    if (!gManager || text == nullptr || size < 1) return;
    // Once initialised, the hint is emptied: the buffer becomes an empty string and *show is
    // cleared when given.
    text[0] = 0;
    if (show) *show = 0;
}

void EditGroupName() {}

void NewFriend() {
    if (!gManager) return;
    // Runs the host's new-friend function when one is set, and not before Init.
    if (auto fn = Settings::Instance().SlotAs<THostNewFriend>(kSlotNewFriend)) fn();
}

void NewGroup() {}
void RemoveFriend(uint8_t /*flag*/) {}
void RemoveGroup() {}

int32_t HookMouseProc(int32_t code, int32_t wParam, int32_t lParam) {
    // Works before Init too, returning 0 while the slot is empty.
    auto fn = Settings::Instance().SlotAs<THostHookProc>(kSlotMouseHook);
    return fn ? fn(code, wParam, lParam) : 0;
}

int32_t HookKeyboardProc(int32_t code, int32_t wParam, int32_t lParam) {
    auto fn = Settings::Instance().SlotAs<THostHookProc>(kSlotKeyboardHook);
    return fn ? fn(code, wParam, lParam) : 0;
}

}  // namespace parlovine
