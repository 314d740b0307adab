// The library's entry points; the exported functions only forward here.
#pragma once

#include <cstdint>

#include "parlovine_widgets/ChatMgmts.h"

namespace parlovine {

int32_t Init(void* intf, const ParlovineInitRec* rec);
void Uninit();
bool IsInitialised();
TChatMgmt* Manager();
// Options of the manager the next Init creates (tests inject clocks).
void SetManagerOptions(TChatMgmt::Options options);

void SetParams(int32_t paramType, const void* data, int32_t len);
void* SetFunc(int32_t index, void* fn);
void PutDoEvent(int32_t eventType, const void* data, int32_t len);
void ChangeState(uint8_t state, uint8_t flag);
void BeforeLogout(uint8_t* allow, uint8_t force);
void TreeEdited(void* sender, void* node, char16_t* buffer, int32_t size);
void RefreshFriendAll();
void DoFriendInfoChanged(int32_t ignored, int32_t friendId);
void DoShowHint(char16_t* text, int32_t size, uint8_t* show, void* hintInfo);
void EditGroupName();
void NewFriend();
void NewGroup();
void RemoveFriend(uint8_t flag);
void RemoveGroup();
int32_t HookMouseProc(int32_t code, int32_t wParam, int32_t lParam);
int32_t HookKeyboardProc(int32_t code, int32_t wParam, int32_t lParam);

}  // namespace parlovine
