/*
 * Stands in for the host program's callback table in the library's tests. Each free function
 * records its arguments in the FakeHost singleton, most of them under its mutex, and Fill writes
 * their addresses into the init record's parameter and function slots. The tree functions keep a
 * flat vector of owned FakeNode objects whose parent pointers form the tree, and each node's
 * address is the handle the library passes back. Reset must run before a test: it clears the
 * recordings, zeroes the configurable results and reloads the text table that LangStr serves.
 */
#include "FakeHost.h"

#include <algorithm>

namespace parlovine::test {
namespace {

FakeHost& H() {
    return FakeHost::Get();
}

void Log(int32_t, const char16_t* text) {
    std::lock_guard l(H().mutex);
    if (text) H().logs.emplace_back(text);
}
// The vector owns the node, and the raw pointer returned is the handle, valid until Clear, Reset
// or DeleteNode drops it. A null text becomes an empty caption.
void* AddChild(void*, void* parent, const char16_t* text) {
    auto n = std::make_unique<FakeNode>();
    n->parent = static_cast<FakeNode*>(parent);
    n->text = text ? text : u"";
    FakeNode* p = n.get();
    H().nodes.push_back(std::move(n));
    return p;
}
void Clear(void*) {
    H().nodes.clear();
    ++H().treeClears;
}
// Slots are reset rather than erased, so the vector keeps its length and other handles stay valid;
// Live skips the emptied slots. The set to drop is the node plus every node whose parent field
// equals it.
void DeleteNode(void*, void* node) {
    auto& v = H().nodes;
    // Children go with their parent.
    std::vector<FakeNode*> gone{static_cast<FakeNode*>(node)};
    for (auto& n : v)
        if (n && n->parent == node) gone.push_back(n.get());
    for (auto& n : v)
        if (n && std::find(gone.begin(), gone.end(), n.get()) != gone.end()) n.reset();
}
void SetText(void* node, const char16_t* text) {
    static_cast<FakeNode*>(node)->text = text;
}
void StateChanged(int32_t s) {
    std::lock_guard l(H().mutex);
    H().statesReported.push_back(s);
}
int32_t Answer(uint8_t accept, int32_t asker) {
    std::lock_guard l(H().mutex);
    H().answers.emplace_back(accept, asker);
    return 0;
}
// Returns statusResult, so a test can make the library's status notifications fail by setting it
// before the call.
int32_t StatusNotify(uint8_t state, int32_t target, uint8_t reply) {
    std::lock_guard l(H().mutex);
    H().status.push_back({state, target, reply});
    return H().statusResult;
}
void FriendAdded(int32_t id, int32_t group, uint8_t flag) {
    std::lock_guard l(H().mutex);
    H().friendsAdded.emplace_back(id, group, flag);
}
// A nonzero createResult fails the call and leaves id untouched. Otherwise the 16-byte id is
// zeroed and its first byte holds the running count, so the second session gets id[0] == 2. Invite
// and Secede record that byte to tell sessions apart.
int32_t CreateSession(uint8_t* id) {
    std::lock_guard l(H().mutex);
    if (H().createResult != 0) return H().createResult;
    std::fill(id, id + 16, 0);
    id[0] = static_cast<uint8_t>(++H().sessionsCreated);
    return 0;
}
int32_t Invite(const uint8_t* id, int32_t number) {
    std::lock_guard l(H().mutex);
    H().invites.emplace_back(id[0], number);
    return 0;
}
int32_t Secede(const uint8_t* id) {
    std::lock_guard l(H().mutex);
    H().secedes.push_back(id[0]);
    return 0;
}
int32_t SendChat(const uint8_t*, uint8_t kind, int32_t, uint8_t, const char* font, uint16_t size,
                 int32_t colour, uint8_t style, const void* text) {
    std::lock_guard l(H().mutex);
    H().sentFonts.push_back({font ? font : "", size, colour, style});
    H().sent.emplace_back(kind, std::u16string(static_cast<const char16_t*>(text)));
    return 0;
}
void CallFriend(int32_t, const char16_t*, const char* number) {
    std::lock_guard l(H().mutex);
    H().calls.emplace_back(number ? number : "");
}
// An unknown id yields '#' and the id's last digit, so 4123 gives u"#3". The copy is cut to chars
// - 1 characters and terminated, but the full length is returned so the caller can see the cut:
// "Offline" into a 4-char buffer writes "Off" and returns 7.
int32_t LangStr(int32_t id, char16_t* buf, int32_t chars) {
    auto it = H().texts.find(id);
    std::u16string t =
        it == H().texts.end() ? u"#" + std::u16string(1, char16_t(u'0' + id % 10)) : it->second;
    int32_t n = std::min<int32_t>(static_cast<int32_t>(t.size()), chars - 1);
    std::copy(t.begin(), t.begin() + n, buf);
    buf[n] = 0;
    return static_cast<int32_t>(t.size());
}

}  // namespace

// A function-local static gives one instance per process, built on first use, which the free
// functions reach through H().
FakeHost& FakeHost::Get() {
    static FakeHost host;
    return host;
}

void FakeHost::Reset() {
    std::lock_guard l(mutex);
    logs.clear();
    status.clear();
    answers.clear();
    friendsAdded.clear();
    statesReported.clear();
    nodes.clear();
    statusResult = 0;
    createResult = 0;
    sessionsCreated = 0;
    invites.clear();
    secedes.clear();
    sent.clear();
    sentFonts.clear();
    calls.clear();
    treeClears = 0;
    // These are the default captions by text id; tests add or overwrite entries after Reset and
    // before the library reads them.
    texts = {{4005, u"%d asks to add you as a friend: %s"},
             {4003, u"%d is already your friend."},
             {4004, u"The friend request to %d failed (%d)."},
             {4027, u"Offline"},
             {4028, u"Appear offline"},
             {4029, u"Online"},
             {4030, u"Busy"},
             {4035, u"Unknown"},
             {4081, u"Offline"},
             {4087, u"Accept"},
             {4088, u"Reject"},
             {4089, u"Details"},
             {4046, u"%s is offline."},
             {4037, u"%s: %s"},
             {4050, u"%s says:"},
             {4095, u"This message was not delivered:%s%s"},
             {4099, u"An SMS holds at most 70 characters;"},
             {4100, u" this text has %d."}};
}

// Only these slots are set. Callers may overwrite some of them afterwards with their own
// functions, as the friend tree fixture does for the tree slots.
void FakeHost::Fill(ParlovineInitRec& rec) {
    rec.Params[kParamLangStr] = reinterpret_cast<void*>(&LangStr);
    rec.Funcs[kSlotLog] = reinterpret_cast<void*>(&Log);
    rec.Funcs[kSlotTreeAddChild] = reinterpret_cast<void*>(&AddChild);
    rec.Funcs[kSlotTreeClear] = reinterpret_cast<void*>(&Clear);
    rec.Funcs[kSlotTreeDeleteNode] = reinterpret_cast<void*>(&DeleteNode);
    rec.Funcs[kSlotSetNodeText] = reinterpret_cast<void*>(&SetText);
    rec.Funcs[kSlotStateChanged] = reinterpret_cast<void*>(&StateChanged);
    rec.Funcs[kSlotAnswerAddAsFriendReq] = reinterpret_cast<void*>(&Answer);
    rec.Funcs[kSlotStatusNotify] = reinterpret_cast<void*>(&StatusNotify);
    rec.Funcs[kSlotFriendAdded] = reinterpret_cast<void*>(&FriendAdded);
    rec.Funcs[kSlotCreateSession] = reinterpret_cast<void*>(&CreateSession);
    rec.Funcs[kSlotInviteFriend] = reinterpret_cast<void*>(&Invite);
    rec.Funcs[kSlotSecedeSession] = reinterpret_cast<void*>(&Secede);
    rec.Funcs[kSlotSendChatMessage] = reinterpret_cast<void*>(&SendChat);
    rec.Funcs[kSlotCallFriend] = reinterpret_cast<void*>(&CallFriend);
}

}  // namespace parlovine::test
