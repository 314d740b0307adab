/*
 * Loads the messaging library by absolute path, looks up its exports and starts it with a record
 * of parameter addresses and host callbacks, then passes the program's events, settings and
 * presence on to it. The host callbacks are plain functions that reach the one registered
 * TParlovineMgmt through gInstance and do nothing when none is registered. They either drive the
 * window controls through IParlovineControls or raise the MessagingHostEvents handlers. The
 * constructor registers the text lookup and the instance, makes the controls and loads the
 * library, in that order. SetConnection sends the login values and sets ready_, which gates most
 * of the forwarding, and the destructor undoes the setup in reverse.
 */
#include "parlovinehost/ParlovineHost.h"

#include <algorithm>
#include <cstring>

#include "appdb/Database.h"
#include "foundation/Funbase.h"
#include "morvandel/Morvandel.h"
#include "parlovine/Parlovine.h"
#include "platform/paths.h"

namespace ombrix {

using namespace parlovine;

namespace {

// The one instance the host callbacks reach. The constructor sets it and the destructor clears it,
// so the most recently constructed host is the one reached.
std::atomic<TParlovineMgmt*> gInstance{nullptr};

constexpr const char* kLibraryFile = "libparlovine.so";

std::u16string Utf8To16(const std::string& s) {
    return jx::Utf8ToUtf16(s);
}
std::string Utf16To8(std::u16string_view s) {
    return jx::Utf16ToUtf8(s);
}

// Turns a null pointer from the library into an empty string, so callers never build a string from
// null.
std::u16string Copy(const char16_t* text) {
    return text ? std::u16string(text) : std::u16string();
}

TParlovineMgmt* Self() {
    return gInstance.load();
}

// ---- host functions: plain functions, each a no-op without an instance ----

void HostLog(int32_t level, const char16_t* text) {
    if (auto* s = Self()) s->HostLog(level, text);
}
void HostSetFontColorStyle(void* font, int32_t color, uint8_t style) {
    if (auto* s = Self(); s && s->Controls()) s->Controls()->SetFontColorStyle(font, color, style);
}
void* HostTreeAddChild(void* tree, void* parent, const char16_t* text) {
    auto* s = Self();
    return s ? s->HostTreeAddChild(tree, parent, text) : nullptr;
}
void HostTreeClear(void* tree) {
    if (auto* s = Self(); s && s->Controls()) s->Controls()->TreeClear(tree);
}
// The tree argument is ignored, because the node alone identifies what to delete, and a null node
// is skipped.
void HostTreeDeleteNode(void*, void* node) {
    if (auto* s = Self(); s && s->Controls() && node) s->Controls()->TreeDeleteNode(node);
}
void HostSetNodeText(void* node, const char16_t* text) {
    if (auto* s = Self()) s->HostSetNodeText(node, text);
}
void HostCallFriend(int32_t friendId, const char16_t* name, const char* number) {
    auto* s = Self();
    if (s && s->Events().OnCallFriend)
        s->Events().OnCallFriend(friendId, Copy(name), number ? std::string(number) : "");
}
void HostShowUserInfo(int32_t userId) {
    auto* s = Self();
    if (s && s->Events().OnShowUserInfo) s->Events().OnShowUserInfo(userId);
}
void HostStateChanged(int32_t state) {
    if (auto* s = Self()) s->HostStateChanged(state);
}
// Serves both the mouse hook slot and the keyboard hook slot.
int32_t HostHookProc(int32_t, int32_t, int32_t) {
    // No hooks are installed on this platform, so there is no next hook to call.
    return 0;
}
void* HostTreeInsertNode(void* tree, void* node, const char16_t* text) {
    auto* s = Self();
    return s ? s->HostTreeInsertNode(tree, node, text) : nullptr;
}
void HostGroupCreated(int32_t* groupRec, const char16_t* caption) {
    auto* s = Self();
    // groupRec is dereferenced, so a null record skips the event entirely.
    if (s && groupRec && s->Events().OnGroupCreated)
        s->Events().OnGroupCreated(*groupRec, Copy(caption));
}
void HostGroupDeleted(int32_t groupId) {
    auto* s = Self();
    if (s && s->Events().OnGroupDeleted) s->Events().OnGroupDeleted(groupId);
}
void HostGroupRenamed(int32_t groupId, const char16_t* caption) {
    auto* s = Self();
    if (s && s->Events().OnGroupRenamed) s->Events().OnGroupRenamed(groupId, Copy(caption));
}
void HostFriendAdded(int32_t friendId, int32_t groupId, uint8_t flag) {
    auto* s = Self();
    if (s && s->Events().OnFriendAdded) s->Events().OnFriendAdded(friendId, groupId, flag);
}
void HostFriendRemoved(int32_t friendId) {
    auto* s = Self();
    if (s && s->Events().OnFriendRemoved) s->Events().OnFriendRemoved(friendId);
}
void HostFriendMoved(int32_t friendId, int32_t groupId, const char16_t* name) {
    auto* s = Self();
    if (s && s->Events().OnFriendMoved) s->Events().OnFriendMoved(friendId, groupId, Copy(name));
}
void HostNewFriend() {
    auto* s = Self();
    if (s && s->Events().OnNewFriend) s->Events().OnNewFriend();
}
void HostSetBrushColor(void* canvas, int32_t color) {
    if (auto* s = Self(); s && s->Controls()) s->Controls()->SetBrushColor(canvas, color);
}
void HostSetLabelCaption(void* label, const char16_t* text) {
    if (auto* s = Self(); s && s->Controls() && label)
        s->Controls()->SetLabelCaption(label, Copy(text));
}
void HostHangup(int32_t value) {
    auto* s = Self();
    if (s && s->Events().OnHangup) s->Events().OnHangup(value);
}

// The text lookup handed to the library.
std::function<std::u16string(int32_t)>* gText = nullptr;
// Guards gText, which the constructor and destructor set and clear while the library may be asking
// for texts.
std::mutex gTextMutex;
// Copies at most bufChars - 1 units and a terminator, and returns the full length so the caller
// can detect truncation. For example, "Hello" with bufChars 4 writes "Hel" and a 0, and returns 5.
// A null buffer or a bufChars of 0 or less writes nothing and only reports the length. With no
// lookup registered, the result is 0.
int32_t HostGetLangStr(int32_t id, char16_t* buf, int32_t bufChars) {
    std::u16string t;
    {
        std::lock_guard lock(gTextMutex);
        // The lookup runs under the lock, so the destructor cannot clear gText in the middle of a
        // call. The copy into buf happens after the lock is released.
        if (gText && *gText) t = (*gText)(id);
    }
    if (buf && bufChars > 0) {
        const size_t n = std::min(t.size(), static_cast<size_t>(bufChars - 1));
        std::copy_n(t.data(), n, buf);
        buf[n] = 0;
    }
    return static_cast<int32_t>(t.size());
}

template <typename F>
void* Fn(F f) {
    // Casts a function pointer to void* so it can be stored in the library's untyped slot and
    // parameter tables.
    return reinterpret_cast<void*>(f);
}

}  // namespace

// Entry points resolved from the library by name. Any entry whose symbol is not found stays null,
// which is why every call site checks its entry first.
struct TParlovineMgmt::Exports {
    TParlovineInit ParlovineInit = nullptr;
    TParlovineUninit ParlovineUninit = nullptr;
    TBeforeLogout BeforeLogout = nullptr;
    TChangeState ChangeState = nullptr;
    TDoFriendInfoChanged DoFriendInfoChanged = nullptr;
    TDoShowHint DoShowHint = nullptr;
    TNoArgs EditGroupName = nullptr;
    TNoArgs NewFriend = nullptr;
    TNoArgs NewGroup = nullptr;
    TRefreshFriendAll RefreshFriendAll = nullptr;
    TRemoveFriend RemoveFriend = nullptr;
    TNoArgs RemoveGroup = nullptr;
    TPutDoEvent PutDoEvent = nullptr;
    TSetFunc SetFunc = nullptr;
    TSetParams SetParams = nullptr;
    TTreeEdited TreeEdited = nullptr;
    THookProc HookMouseProc = nullptr;
    THookProc HookKeyboardProc = nullptr;
};

ParlovineCallClientFns MorvandelChatFns() {
    ParlovineCallClientFns f;
    f.AddAsFriendReq = Fn(&JX_AddAsFriendReq);
    f.AnswerAddAsFriendReq = Fn(&JX_AnswerAddAsFriendReq);
    f.StatusNotify = Fn(&JX_StatusNotify);
    f.CreateSession = Fn(&JX_CreateSession);
    f.InviteFriend = Fn(&JX_InviteFriend);
    f.SecedeSession = Fn(&JX_SecedeSession);
    f.SendChatMessage = Fn(&JX_SendChatMessage);
    f.SendFile = Fn(&JX_SendFile);
    f.ChatMessageStored = Fn(&JX_ChatMessageStored);
    f.SendChatMessageAs = Fn(&JX_SendChatMessageAs);
    return f;
}

std::u16string ElideToWidth(const std::u16string& text, int maxWidth,
                            const std::function<int(const std::u16string&)>& measure) {
    // Without a measuring function, or when the whole text already fits, the text is returned
    // unchanged.
    if (!measure || measure(text) <= maxWidth) return text;
    static const std::u16string kDots = u"...";
    // The longest prefix that fits with the dots; never splits a surrogate pair.
    size_t lo = 0, hi = text.size();
    while (lo < hi) {
        // Rounding mid up means that when lo and hi are adjacent the search still moves forward.
        // Rounding down could set lo = mid = lo and loop forever. The search relies on longer
        // prefixes never measuring narrower.
        size_t mid = (lo + hi + 1) / 2;
        // Example with 10 px per unit and maxWidth 50, using "abcdefgh" (80 px). Prefix 4 plus
        // dots measures 70 and fails, prefix 2 plus dots measures 50 and fits, and prefix 3 plus
        // dots measures 60 and fails. The result is "ab...".
        if (measure(text.substr(0, mid) + kDots) <= maxWidth)
            lo = mid;
        else
            hi = mid - 1;
    }
    // If the last kept unit is a high surrogate, it is dropped so that its low half is not left
    // behind. When no prefix fits, the result is "..." alone, even if that is wider than maxWidth.
    if (lo > 0 && text[lo - 1] >= 0xD800 && text[lo - 1] < 0xDC00) --lo;
    return text.substr(0, lo) + kDots;
}

TParlovineMgmt::TParlovineMgmt(ParlovineHostSettings settings, jx::TLogMethod log)
    : jx::TJxObject(std::move(log)), settings_(std::move(settings)) {
    // An empty folder falls back to the program's folder, and an empty library path then becomes
    // that folder plus the library file name.
    if (settings_.programFolder.empty()) settings_.programFolder = platform::ProgramFolder();
    if (settings_.libraryPath.empty())
        settings_.libraryPath = settings_.programFolder + kLibraryFile;
    resources_ = settings_.resources;
    {
        std::lock_guard lock(gTextMutex);
        // The pointer refers to the member settings_.text, so it is valid only while this object
        // lives. The destructor clears it.
        gText = &settings_.text;
    }
    // The instance is registered before the library is loaded, so callbacks made during
    // ParlovineInit already reach this object. Controls are made before loading because
    // ParlovineInit receives controls_.
    gInstance = this;
    CreateControls();
    LoadAgent();
}

TParlovineMgmt::~TParlovineMgmt() {
    // Controls are freed first. The library is then uninitialised while the instance is still
    // registered, so callbacks during ParlovineUninit still reach this object. Only after that are
    // the globals cleared.
    FreeControls();
    UnloadAgent();
    gInstance = nullptr;
    std::lock_guard lock(gTextMutex);
    gText = nullptr;
}

TParlovineMgmt* TParlovineMgmt::Instance() {
    return gInstance.load();
}

void TParlovineMgmt::SetEvents(MessagingHostEvents events) {
    events_ = std::move(events);
}

void TParlovineMgmt::CreateControls() {
    if (!settings_.controls) return;
    controls_ = settings_.controls->CreateControls();
    controlsMade_ = true;
    settings_.controls->SetTreeEditedHandler(
        [this](void* node, std::u16string& text) { OnTreeEdited(node, text); });
    // Applies the stored colour, which is the default until SetTreeColor changes it.
    settings_.controls->SetTreeColor(treeColor_);
}

void TParlovineMgmt::FreeControls() {
    if (!controlsMade_) return;
    // The handler is cleared before the controls are freed, so no edit can call back through the
    // captured this.
    settings_.controls->SetTreeEditedHandler({});
    settings_.controls->FreeControls();
    controls_ = {};
    controlsMade_ = false;
}

void TParlovineMgmt::LoadAgent() {
    std::string error;
    // Absolute path only: the search path never decides what loads.
    if (!library_.Open(settings_.libraryPath, &error)) {
        // On failure, exports_ stays null, so every forwarding method does nothing and Loaded()
        // returns false.
        Log(jx::LOG_WARN, "Parlovine not loaded: " + error);
        return;
    }
    exports_ = std::make_unique<Exports>();
    auto resolve = [this](auto& entry, const char* name) {
        // The function pointer type is taken from the field being assigned, so each symbol is
        // looked up with its declared signature.
        entry = library_.Function<std::remove_reference_t<decltype(entry)>>(name);
    };
    Exports& e = *exports_;
    resolve(e.ParlovineInit, "ParlovineInit");
    resolve(e.ParlovineUninit, "ParlovineUninit");
    resolve(e.BeforeLogout, "BeforeLogout");
    resolve(e.ChangeState, "ChangeState");
    resolve(e.DoFriendInfoChanged, "DoFriendInfoChanged");
    resolve(e.DoShowHint, "DoShowHint");
    resolve(e.EditGroupName, "EditGroupName");
    resolve(e.NewFriend, "NewFriend");
    resolve(e.NewGroup, "NewGroup");
    resolve(e.RefreshFriendAll, "RefreshFriendAll");
    resolve(e.RemoveFriend, "RemoveFriend");
    resolve(e.RemoveGroup, "RemoveGroup");
    resolve(e.PutDoEvent, "PutDoEvent");
    resolve(e.SetFunc, "SetFunc");
    resolve(e.SetParams, "SetParams");
    resolve(e.TreeEdited, "TreeEdited");
    resolve(e.HookMouseProc, "HookMouseProc");
    resolve(e.HookKeyboardProc, "HookKeyboardProc");
    // Without an init entry the library stays open and its exports stay resolved, but initialised_
    // remains false. That blocks BeforeLogout and FriendInfoChanged only.
    if (!e.ParlovineInit) return;

    ParlovineInitRec rec{};
    rec.Controls = controls_;
    // Without a font callback, the font fields keep their previous values, which are empty or 0 on
    // the first load.
    if (settings_.font) {
        ParlovineFont f = settings_.font();
        fontName_ = f.name;
        fontCharset_ = f.charset;
        fontSize_ = f.size;
    }
    appFolder_ = Utf8To16(settings_.programFolder);
    imageFolder_ = Utf8To16(settings_.programFolder + "images/");
    // Most parameters are addresses of member fields rather than copies. Those fields must keep
    // their storage while the library may read them.
    rec.Params[kParamResModule] = &resources_;
    rec.Params[kParamLangStr] = Fn(&HostGetLangStr);
    rec.Params[kParamFontName] = fontName_.data();
    rec.Params[kParamFontCharset] = &fontCharset_;
    rec.Params[kParamFontSize] = &fontSize_;
    rec.Params[kParamRegBase] = settings_.registryBase.data();
    rec.Params[kParamTreeColor] = &treeColor_;
    rec.Params[kParamAppFolder] = appFolder_.data();
    rec.Params[kParamImageFolder] = imageFolder_.data();
    // passwordKey_ and userFolder_ are still empty at this point. SetConnection fills them and
    // sends them again.
    rec.Params[kParamPasswordKey] = passwordKey_.data();
    rec.Params[kParamUserFolder] = userFolder_.data();
    void** f = rec.Funcs;
    // The ombrix:: qualification selects the plain callback. Inside a member function, an
    // unqualified HostLog would name the member function instead. The same applies to
    // HostTreeAddChild, HostSetNodeText, HostStateChanged and HostTreeInsertNode.
    f[kSlotLog] = Fn(&ombrix::HostLog);
    f[kSlotSetFontColorStyle] = Fn(&HostSetFontColorStyle);
    f[kSlotTreeAddChild] = Fn(&ombrix::HostTreeAddChild);
    f[kSlotTreeClear] = Fn(&HostTreeClear);
    f[kSlotTreeDeleteNode] = Fn(&HostTreeDeleteNode);
    f[kSlotSetNodeText] = Fn(&ombrix::HostSetNodeText);
    f[kSlotCallFriend] = Fn(&HostCallFriend);
    f[kSlotShowUserInfo] = Fn(&HostShowUserInfo);
    f[kSlotStateChanged] = Fn(&ombrix::HostStateChanged);
    const ParlovineCallClientFns& cc = settings_.callClient;
    // The call client's pointers are handed over exactly as given, so any the settings left null
    // reach the library as null.
    f[kSlotAddAsFriendReq] = cc.AddAsFriendReq;
    f[kSlotAnswerAddAsFriendReq] = cc.AnswerAddAsFriendReq;
    f[kSlotStatusNotify] = cc.StatusNotify;
    f[kSlotCreateSession] = cc.CreateSession;
    f[kSlotInviteFriend] = cc.InviteFriend;
    f[kSlotSecedeSession] = cc.SecedeSession;
    f[kSlotSendChatMessage] = cc.SendChatMessage;
    f[kSlotSendFile] = cc.SendFile;
    f[kSlotChatMessageStored] = cc.ChatMessageStored;
    f[kSlotSendChatMessageAs] = cc.SendChatMessageAs;
    f[kSlotMouseHook] = Fn(&HostHookProc);
    f[kSlotKeyboardHook] = Fn(&HostHookProc);
    f[kSlotTreeInsertNode] = Fn(&ombrix::HostTreeInsertNode);
    f[kSlotGroupCreated] = Fn(&HostGroupCreated);
    f[kSlotGroupDeleted] = Fn(&HostGroupDeleted);
    f[kSlotGroupRenamed] = Fn(&HostGroupRenamed);
    f[kSlotFriendAdded] = Fn(&HostFriendAdded);
    f[kSlotFriendRemoved] = Fn(&HostFriendRemoved);
    f[kSlotFriendMoved] = Fn(&HostFriendMoved);
    f[kSlotNewFriend] = Fn(&HostNewFriend);
    f[kSlotSetBrushColor] = Fn(&HostSetBrushColor);
    f[kSlotSetLabelCaption] = Fn(&HostSetLabelCaption);
    f[kSlotHangup] = Fn(&HostHangup);
    e.ParlovineInit(nullptr, &rec);
    // Set after the init call returns, regardless of what the library did during that call.
    initialised_ = true;
}

void TParlovineMgmt::UnloadAgent() {
    if (!library_.IsOpen()) return;
    // Uninit runs only if it was resolved, and it runs before Close so the library's code is still
    // mapped.
    if (exports_ && exports_->ParlovineUninit) exports_->ParlovineUninit();
    exports_.reset();
    initialised_ = false;
    library_.Close();
}

bool TParlovineMgmt::BeforeLogout(bool force) {
    // A library that did not start has nothing to keep the user logged in for.
    if (!ready_ || !initialised_ || !exports_ || !exports_->BeforeLogout) return true;
    // allow starts at 0, so if the library never writes to it, the logout is refused. Only a value
    // of 1 permits it.
    uint8_t allow = 0;
    exports_->BeforeLogout(&allow, force ? 1 : 0);
    return allow == 1;
}

void TParlovineMgmt::PutDoEvent(int32_t eventType, const void* data, int32_t len) {
    if (ready_ && exports_ && exports_->PutDoEvent) exports_->PutDoEvent(eventType, data, len);
}

bool TParlovineMgmt::PutChatMessage(const void* data, int32_t len, uint32_t receipt) {
    if (!ready_ || !exports_ || !exports_->PutDoEvent) return false;
    // The record alone, or with the sender's stamp.
    if (data == nullptr || (len != static_cast<int32_t>(sizeof(TChatMessageInfo)) &&
                            len != static_cast<int32_t>(sizeof(TChatMessageStamped))))
        return false;
    TChatMessageDelivery delivery{};
    // Only the leading message part is copied in both cases. Tick stays 0 from the
    // value-initialised delivery unless the stamped size was given.
    std::memcpy(&delivery.Message, data, sizeof delivery.Message);
    delivery.Receipt = receipt;
    if (len == static_cast<int32_t>(sizeof(TChatMessageStamped)))
        delivery.Tick = static_cast<const TChatMessageStamped*>(data)->Tick;
    exports_->PutDoEvent(CE_ChatMessage, &delivery, static_cast<int32_t>(sizeof delivery));
    return true;
}

void TParlovineMgmt::ChangeState(uint8_t state, uint8_t flag) {
    if (ready_ && exports_ && exports_->ChangeState) exports_->ChangeState(state, flag);
}

void TParlovineMgmt::FriendInfoChanged(int32_t friendId) {
    // The first argument is always passed as 0.
    if (ready_ && initialised_ && exports_ && exports_->DoFriendInfoChanged)
        exports_->DoFriendInfoChanged(0, friendId);
}

void TParlovineMgmt::RefreshFriendAll() {
    if (ready_ && exports_ && exports_->RefreshFriendAll) exports_->RefreshFriendAll();
}

void TParlovineMgmt::SendTextSettings() {
    if (!ready_ || !exports_ || !exports_->SetParams) return;
    // Reads the font again so the resent values reflect the current settings.
    if (settings_.font) {
        ParlovineFont f = settings_.font();
        fontName_ = f.name;
        fontCharset_ = f.charset;
        fontSize_ = f.size;
    }
    auto set = exports_->SetParams;
    set(kParamLangStr, Fn(&HostGetLangStr), sizeof(void*));
    set(kParamResModule, &resources_, sizeof(void*));
    set(kParamFontName, fontName_.c_str(), static_cast<int32_t>(fontName_.size()));
    set(kParamFontCharset, &fontCharset_, 4);
    set(kParamFontSize, &fontSize_, 4);
}

void TParlovineMgmt::SetOwnName(const std::u16string& name) {
    // An unchanged name sends nothing. The name is stored even without a library, and it is sent
    // even before SetConnection.
    if (name == ownName_) return;
    ownName_ = name;
    if (exports_ && exports_->SetParams)
        exports_->SetParams(kParamOwnName, ownName_.c_str(),
                            static_cast<int32_t>(2 * ownName_.size()));
}

void TParlovineMgmt::SetDenyAddFriendReq(uint8_t value) {
    if (value == denyAddFriendReq_) return;
    denyAddFriendReq_ = value;
    // The library gets the address of a local, so that value is valid only for the duration of the
    // call.
    uint8_t copy = value;
    if (exports_ && exports_->SetParams) exports_->SetParams(kParamDenyAddFriend, &copy, 1);
}

void TParlovineMgmt::SetTreeColor(uint32_t color) {
    // An unchanged colour is neither applied to the controls nor sent to the library.
    if (color == treeColor_) return;
    treeColor_ = color;
    if (controlsMade_) settings_.controls->SetTreeColor(color);
    uint32_t copy = color;
    if (exports_ && exports_->SetParams) exports_->SetParams(kParamTreeColor, &copy, 4);
}

void TParlovineMgmt::SetConnection(const MessagingLogin& login) {
    if (exports_ && exports_->SetParams) {
        auto set = exports_->SetParams;
        set(kParamConnection, login.connection ? login.connection->handle() : nullptr,
            sizeof(void*));
        passwordKey_ = login.passwordKey;
        set(kParamPasswordKey, passwordKey_.c_str(), static_cast<int32_t>(passwordKey_.size()));
        userFolder_ = Utf8To16(login.userFolder);
        // Adds a trailing '/' to a non-empty folder, so "home/u" becomes "home/u/". An empty
        // folder stays empty.
        if (!userFolder_.empty() && userFolder_.back() != u'/') userFolder_.push_back(u'/');
        set(kParamUserFolder, userFolder_.c_str(), static_cast<int32_t>(2 * userFolder_.size()));
        // The plug-in's pages follow the "Web Site" setting as the program's do.
        webSite_ = login.webSite;
        set(kParamWebSite, webSite_.c_str(), static_cast<int32_t>(webSite_.size()));
    }
    // Set even when no library is loaded. ready_ gates PutDoEvent, PutChatMessage, ChangeState,
    // RefreshFriendAll, FriendInfoChanged, SendTextSettings and BeforeLogout's call into the
    // library.
    ready_ = true;
}

void TParlovineMgmt::HostLog(int32_t level, const char16_t* text) {
    if (text == nullptr) return;
    // The level is clamped before narrowing, so 300 becomes 255 and -1 becomes 0 instead of
    // wrapping.
    Log(static_cast<uint8_t>(std::clamp(level, 0, 255)), Utf16To8(text));
}

void* TParlovineMgmt::HostTreeAddChild(void* tree, void* parent, const char16_t* text) {
    if (!settings_.controls) return nullptr;
    void* node = settings_.controls->TreeAddChild(tree, parent);
    // The text goes through HostSetNodeText, so it is shortened to fit the tree just as later
    // renames are.
    if (node) HostSetNodeText(node, text);
    return node;
}

void* TParlovineMgmt::HostTreeInsertNode(void* tree, void* node, const char16_t* text) {
    if (!settings_.controls) return nullptr;
    void* fresh = settings_.controls->TreeInsertNode(tree, node);
    if (fresh) HostSetNodeText(fresh, text);
    return fresh;
}

void TParlovineMgmt::HostSetNodeText(void* node, const char16_t* text) {
    IParlovineControls* c = settings_.controls;
    if (!c || !node) return;
    // The margin is kept free, so a 200 px tree leaves 130 px for the text. A result of zero or
    // less reduces any text that does not fit to "...".
    const int width = c->TreeWidth(node) - kNodeTextMargin;
    c->SetNodeText(node, ElideToWidth(Copy(text), width, [c, node](const std::u16string& t) {
                       return c->TextWidth(node, t);
                   }));
}

void TParlovineMgmt::HostStateChanged(int32_t state) {
    // Stored before the event fires, so OnStateChanged handlers already see the new state through
    // OwnState(). Values outside 0..255 keep only their low byte.
    ownState_ = static_cast<uint8_t>(state);
    if (events_.OnStateChanged) events_.OnStateChanged(static_cast<uint8_t>(state));
}

void TParlovineMgmt::OnTreeEdited(void* node, std::u16string& text) {
    // At most 1024 units are copied, which leaves room for the terminator in the 1025-unit buffer.
    const size_t n = std::min<size_t>(text.size(), 1024);
    std::copy_n(text.data(), n, editBuffer_.data());
    editBuffer_[n] = 0;
    if (exports_ && exports_->TreeEdited)
        exports_->TreeEdited(nullptr, node, editBuffer_.data(), 2050);
    // The last unit is forced to 0, so the assign below stops inside the buffer whatever the
    // library wrote. The text becomes the buffer's contents up to the first 0. Without a
    // TreeEdited entry, that is just the input cut to 1024 units.
    editBuffer_[1024] = 0;
    text.assign(editBuffer_.data());
}

MessagingHostFactory MakeParlovineHostFactory(ParlovineHostSettings settings) {
    // settings is captured by value, and each call copies it into a new host, which loads its own
    // library instance.
    return [settings](jx::TLogMethod log) -> std::unique_ptr<IMessagingHost> {
        return std::make_unique<TParlovineMgmt>(settings, std::move(log));
    };
}

}  // namespace ombrix
