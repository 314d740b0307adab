// The messaging library's boundary, shared by the library and the program:
// the presence codes, the init record and its control cells, the SetParams
// ids, the host-function slots and the exports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "morvandel/Morvandel.h"

namespace parlovine {

// Presence codes, as ChangeState, the state-changed slot and the status
// notices carry them.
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

// How each presence code shows, in the plug-in and in the program's window alike: the
// one table of the codes.
// A presence's picture, in the order of the picture files below.
enum class TPresencePicture : uint8_t { Offline, Online, Busy, Away, OnThePhone, Free2Chat, Brb };

inline constexpr std::array<const char*, 7> kPresenceIcons = {
    "status_offline_16x16.ico", "status_online_16x16.ico",     "status_busy_16x16.ico",
    "status_away_16x16.ico",    "status_onthephone_16x16.ico", "status_free2chat_16x16.ico",
    "status_brb_16x16.ico"};
inline constexpr std::array<const char*, 7> kPresencePictures48 = {
    "status_offline_48x48.bmp", "status_online_48x48.bmp",     "status_busy_48x48.bmp",
    "status_away_48x48.bmp",    "status_onthephone_48x48.bmp", "status_free2chat_48x48.bmp",
    "status_brb_48x48.bmp"};

struct TPresenceRow {
    int32_t TextId;  // the plug-in's text, as the own user sees it
    TPresencePicture Picture;
    bool InMenu;               // offered in the own presence menus (plug-in and program)
    const char16_t* Mnemonic;  // the plug-in's menu caption's key
    bool Offline;              // offline for others
    const char* Action;        // the program's presence action ("" none)
    int32_t ActionTextId;      // the program's text of that action (0 none)
};

// Indexed by the presence code; a code past the table is unknown.
inline constexpr std::array<TPresenceRow, 9> kPresenceTable = {{
    {4027, TPresencePicture::Offline, false, u"", true, "", 0},                    // kStateOffline
    {4029, TPresencePicture::Online, false, u"", false, "actState_Online", 2039},  // kStateOnline
    {4029, TPresencePicture::Online, true, u"(&O)", false, "actState_Online", 2039},
    {4030, TPresencePicture::Busy, true, u"(&B)", false, "actState_Busy", 2041},
    {4031, TPresencePicture::Brb, true, u"(&E)", false, "actState_ComeBack", 2042},
    {4032, TPresencePicture::Away, true, u"(&A)", false, "actState_Leave", 2043},
    {4033, TPresencePicture::OnThePhone, true, u"(&P)", false, "actState_Teleing", 2044},
    {4034, TPresencePicture::Free2Chat, true, u"(&L)", false, "actState_Eat", 2040},
    {4028, TPresencePicture::Offline, true, u"(&F)", true, "actState_FakeOffline", 2045},
}};
inline constexpr int32_t kUnknownPresenceText = 4035;

// The row of a code; null for an unknown one.
constexpr const TPresenceRow* PresenceRow(uint8_t state) {
    return state < kPresenceTable.size() ? &kPresenceTable[state] : nullptr;
}

// An unknown code shows the offline picture.
constexpr TPresencePicture PresencePicture(uint8_t state) {
    const TPresenceRow* row = PresenceRow(state);
    return row != nullptr ? row->Picture : TPresencePicture::Offline;
}

// The program's controls the library draws on: widgets of the program, or
// null. The order is the init record's and must not change.
struct ParlovineControls {
    // The host's tree view: a QTreeWidget whose QTreeWidgetItem*s are the node
    // handles of slots 2-5 and 19.
    void* FriendTree = nullptr;
    void* StateButton = nullptr;   // presence button (a QAbstractButton)
    void* CaptionLabel = nullptr;  // QLabel with the presence caption
    void* StateLabel = nullptr;    // QLabel with the own presence text
    void* StatePicture = nullptr;  // QLabel showing the 48x48 presence picture
    void* StatePanel = nullptr;    // parent of StatePicture
};
static_assert(sizeof(ParlovineControls) == 6 * sizeof(void*));

// Every cell is pointer-sized on this platform; the field order is the
// program's and must not change.
struct ParlovineInitRec {
    ParlovineControls Controls;
    void* Params[32];
    void* Funcs[32];
};
static_assert(sizeof(ParlovineInitRec) == 70 * sizeof(void*));
static_assert(offsetof(ParlovineInitRec, Controls) == 0);
static_assert(offsetof(ParlovineInitRec, Params) == 6 * sizeof(void*));
static_assert(offsetof(ParlovineInitRec, Funcs) == 38 * sizeof(void*));

// SetParams ids.
enum ParamId : int32_t {
    kParamConnection = 0,     // sqlite3* of the user's open database
    kParamResModule = 1,      // points to a platform::ResourceModule*
    kParamLangStr = 2,        // the text-lookup function itself (TGetLangStr)
    kParamOwnName = 3,        // UTF-16, NUL-terminated
    kParamFontName = 4,       // UTF-8, NUL-terminated
    kParamFontCharset = 5,    // points to a byte
    kParamFontSize = 6,       // points to an int32
    kParamRegBase = 7,        // UTF-8 registry key
    kParamDenyAddFriend = 8,  // points to a byte
    kParamTreeColor = 9,      // points to a 0x00BBGGRR int32
    kParamAppFolder = 10,     // UTF-16 folder with trailing separator
    kParamImageFolder = 11,   // UTF-16 folder with trailing separator
    kParamPasswordKey = 12,   // 32 hex digits
    kParamUserFolder = 13,    // UTF-16 folder with trailing separator
    kParamWebSite = 14,       // UTF-8 host[:port] of the service's web pages
};

// Text lookup of the program: writes at most bufChars-1 units and a NUL into
// buf and returns the text's full length.
using TGetLangStr = int32_t (*)(int32_t id, char16_t* buf, int32_t bufChars);

// Host slots.
enum HostSlot : int32_t {
    kSlotLog = 0,
    kSlotSetFontColorStyle = 1,
    kSlotTreeAddChild = 2,
    kSlotTreeClear = 3,
    kSlotTreeDeleteNode = 4,
    kSlotSetNodeText = 5,
    kSlotCallFriend = 6,
    kSlotShowUserInfo = 7,
    kSlotStateChanged = 8,
    kSlotAddAsFriendReq = 9,
    kSlotAnswerAddAsFriendReq = 10,
    kSlotStatusNotify = 11,
    kSlotCreateSession = 12,
    kSlotInviteFriend = 13,
    kSlotSecedeSession = 14,
    kSlotSendChatMessage = 15,
    kSlotSendFile = 16,
    kSlotMouseHook = 17,
    kSlotKeyboardHook = 18,
    kSlotTreeInsertNode = 19,
    kSlotGroupCreated = 20,
    kSlotGroupDeleted = 21,
    kSlotGroupRenamed = 22,
    kSlotFriendAdded = 23,
    kSlotFriendRemoved = 24,
    kSlotFriendMoved = 25,
    kSlotNewFriend = 26,
    kSlotSetBrushColor = 27,
    kSlotSetLabelCaption = 28,
    kSlotHangup = 29,
    // JX_ChatMessageStored: names the receipt of a received message (TChatMessageDelivery)
    // once it is in the history, or once it cannot be.
    kSlotChatMessageStored = 30,
    // JX_SendChatMessageAs: slot 15 with the message's stamp, so that a message sent again
    // reaches its receiver as the same message.
    kSlotSendChatMessageAs = 31,
    kSlotCount = 32,
};

using THostLog = void (*)(int32_t level, const char16_t* text);
// Font object: the widget whose text colour and font style change.
using THostSetFontColorStyle = void (*)(void* widget, int32_t color, uint8_t style);
using THostTreeAddChild = void* (*)(void* tree, void* parent, const char16_t* text);
using THostTreeClear = void (*)(void* tree);
using THostTreeDeleteNode = void (*)(void* tree, void* node);
using THostSetNodeText = void (*)(void* node, const char16_t* text);
using THostCallFriend = void (*)(int32_t friendId, const char16_t* name, const char* number);
using THostShowUserInfo = void (*)(int32_t userId);
using THostStateChanged = void (*)(int32_t state);
using TJxAnswerAddAsFriendReq = int32_t (*)(uint8_t accept, int32_t asker);
using TJxStatusNotify = int32_t (*)(uint8_t state, int32_t target, uint8_t replyWanted);
using TJxCreateSession = int32_t (*)(uint8_t* sessionId);
using TJxInviteFriend = int32_t (*)(const uint8_t* sessionId, int32_t number);
using TJxSecedeSession = int32_t (*)(const uint8_t* sessionId);
using TJxSendChatMessage = int32_t (*)(const uint8_t* sessionId, uint8_t kind, int32_t codePage,
                                       uint8_t isWide, const char* fontName, uint16_t fontSize,
                                       int32_t fontColor, uint8_t fontStyle, const void* text);
using THostHookProc = int32_t (*)(int32_t code, int32_t wParam, int32_t lParam);
using THostTreeInsertNode = void* (*)(void* tree, void* node, const char16_t* text);
using THostGroupCreated = void (*)(int32_t* groupRec, const char16_t* caption);
using THostGroupDeleted = void (*)(int32_t groupId);
using THostGroupRenamed = void (*)(int32_t groupId, const char16_t* caption);
using THostFriendAdded = void (*)(int32_t friendId, int32_t groupId, uint8_t flag);
using THostFriendRemoved = void (*)(int32_t friendId);
using THostFriendMoved = void (*)(int32_t friendId, int32_t groupId, const char16_t* name);
using THostNewFriend = void (*)();
// Canvas object: the widget whose background brush changes.
using THostSetBrushColor = void (*)(void* widget, int32_t color);
using THostSetLabelCaption = void (*)(void* label, const char16_t* text);
using THostHangup = void (*)(int32_t value);
// stored 1: the sender is told the message arrived; 0: it is not.
using TJxChatMessageStored = int32_t (*)(uint32_t receipt, uint8_t stored);
// tick: the stamp the message first went out with (0: the tick now).
using TJxSendChatMessageAs = int32_t (*)(const uint8_t* sessionId, uint8_t kind, int32_t codePage,
                                         uint8_t isWide, const char* fontName, uint16_t fontSize,
                                         int32_t fontColor, uint8_t fontStyle, const void* text,
                                         uint32_t tick);

// What DoShowHint reads and fills: the host's tooltip request (viewport
// coordinates of the control asking).
struct THintInfo {
    void* HintControl;  // the control under the mouse
    int32_t CursorX, CursorY;
    int32_t RectLeft, RectTop, RectRight, RectBottom;  // the tip stays while the mouse is inside
    int32_t ReshowTimeout;                             // ms; ask again after this
    int32_t HideTimeout;                               // ms
};

// Event 51 as the program hands it to PutDoEvent when the call client holds the sender's
// acknowledgement: the call client's record, then its receipt. The library names the
// receipt exactly once through slot 30, stored or not; a bare record (the record's length
// alone) has nothing to confirm.
// Tick is the sender's stamp of the message (0: none), the same when it is sent again.
struct TChatMessageDelivery {
    TChatMessageInfo Message;
    uint32_t Receipt;
    uint32_t Tick;
};
static_assert(offsetof(TChatMessageDelivery, Receipt) >= sizeof(TChatMessageInfo));

// The exports, resolved by name.
using TParlovineInit = int32_t (*)(void* intf, const ParlovineInitRec* rec);
using TParlovineUninit = void (*)();
using TSetParams = void (*)(int32_t paramType, const void* data, int32_t len);
using TSetFunc = void* (*)(int32_t index, void* fn);
using TPutDoEvent = void (*)(int32_t eventType, const void* data, int32_t len);
using TChangeState = void (*)(uint8_t state, uint8_t flag);
using TBeforeLogout = void (*)(uint8_t* allow, uint8_t force);
using TTreeEdited = void (*)(void* sender, void* node, char16_t* buffer, int32_t size);
using TRefreshFriendAll = void (*)();
using TDoFriendInfoChanged = void (*)(int32_t ignored, int32_t friendId);
using TDoShowHint = void (*)(char16_t* text, int32_t size, uint8_t* show, void* hintInfo);
using TNoArgs = void (*)();
using TRemoveFriend = void (*)(uint8_t flag);
using THookProc = int32_t (*)(int32_t code, int32_t wParam, int32_t lParam);

}  // namespace parlovine
