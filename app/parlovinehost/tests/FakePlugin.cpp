// A stand-in messaging plug-in: records what the host hands it.
#include <cstring>

#include "FakePluginState.h"

// Exports the plug-in's C entry points and writes what each call receives into one shared
// FakePluginState, which a test reaches through FakeState. ParlovineInit copies the init record
// and decodes the optional parameters it carries. SetParams keeps each parameter's bytes, sized by
// its id. PutDoEvent logs every event and pulls the receipt and tick out of chat deliveries.
// BeforeLogout and TreeEdited answer from values the test sets beforehand, and the remaining
// exports do nothing or return zero.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One record per loaded copy of the library, and every export writes here.
FakePluginState gState;

std::u16string Wide(const void* p) {
    // Reads up to the first NUL char16_t; a null pointer yields an empty string rather than a
    // crash.
    return p ? std::u16string(static_cast<const char16_t*>(p)) : u"";
}

}  // namespace

EXPORT FakePluginState* FakeState() {
    return &gState;
}

EXPORT int32_t ParlovineInit(void*, const parlovine::ParlovineInitRec* rec) {
    ++gState.inits;
    // The whole record is kept so tests can compare the Controls and Funcs pointers after init
    // returns.
    gState.rec = *rec;
    using namespace parlovine;
    if (rec->Params[kParamFontName])
        gState.fontName = static_cast<const char*>(rec->Params[kParamFontName]);
    if (rec->Params[kParamRegBase])
        gState.regBase = static_cast<const char*>(rec->Params[kParamRegBase]);
    // Copies 4 raw bytes, so the parameter must point at a value at least that wide.
    if (rec->Params[kParamFontSize]) std::memcpy(&gState.fontSize, rec->Params[kParamFontSize], 4);
    if (rec->Params[kParamTreeColor])
        std::memcpy(&gState.treeColor, rec->Params[kParamTreeColor], 4);
    if (rec->Params[kParamResModule])
        gState.resModuleCell = *static_cast<void* const*>(rec->Params[kParamResModule]);
    gState.appFolder = Wide(rec->Params[kParamAppFolder]);
    gState.imageFolder = Wide(rec->Params[kParamImageFolder]);
    return 0;
}

EXPORT void ParlovineUninit() {
    ++gState.uninits;
}

EXPORT void SetParams(int32_t id, const void* data, int32_t len) {
    FakeParam p{id, {}, len};
    using namespace parlovine;
    const auto* b = static_cast<const uint8_t*>(data);
    if (b != nullptr) {
        switch (id) {
            case kParamOwnName:
            case kParamUserFolder: {
                // Byte count includes the terminator: u"me" gives 2 * 2 + 2 = 6 bytes.
                size_t n = Wide(data).size() * 2 + 2;
                p.bytes.assign(b, b + n);
                break;
            }
            case kParamFontName:
            case kParamPasswordKey:
            case kParamWebSite:
                // strlen + 1 so the NUL is recorded with the text.
                p.bytes.assign(b, b + std::strlen(static_cast<const char*>(data)) + 1);
                break;
            case kParamDenyAddFriend:
                p.bytes.assign(b, b + 1);
                break;
            case kParamTreeColor:
            case kParamFontSize:
                p.bytes.assign(b, b + 4);
                break;
            // Other ids keep only id and len, with no bytes.
            default:
                break;
        }
    }
    // Recorded even when data is null, so the test still sees the id.
    gState.params.push_back(std::move(p));
}

EXPORT void* SetFunc(int32_t, void* fn) {
    return fn;
}

EXPORT void PutDoEvent(int32_t type, const void* data, int32_t len) {
    gState.events.emplace_back(type, len);
    // Only an exact delivery-sized payload is decoded; any other length is only logged.
    if (type == CE_ChatMessage && len == int32_t(sizeof(parlovine::TChatMessageDelivery))) {
        parlovine::TChatMessageDelivery d;
        // Copied out rather than cast, since data need not be aligned for the struct.
        std::memcpy(&d, data, sizeof d);
        gState.receipts.push_back(d.Receipt);
        gState.stamps.push_back(d.Tick);
    }
}

EXPORT void ChangeState(uint8_t state, uint8_t flag) {
    gState.states.emplace_back(state, flag);
}

EXPORT void BeforeLogout(uint8_t* allow, uint8_t force) {
    gState.forces.push_back(force);
    *allow = gState.allow;
}

EXPORT void TreeEdited(void*, void*, char16_t* buffer, int32_t size) {
    gState.editSeen = buffer;
    if (gState.editResult.empty()) return;
    // size is in bytes; one unit is kept for the NUL, so a 16-byte buffer takes at most 7 units.
    size_t n = std::min(gState.editResult.size(), static_cast<size_t>(size / 2 - 1));
    std::memcpy(buffer, gState.editResult.data(), n * 2);
    buffer[n] = 0;
}

EXPORT void RefreshFriendAll() {
    ++gState.refreshes;
}
EXPORT void DoFriendInfoChanged(int32_t, int32_t friendId) {
    gState.infoChanged.push_back(friendId);
}
EXPORT void DoShowHint(char16_t*, int32_t, uint8_t*, void*) {}
EXPORT void EditGroupName() {}
EXPORT void NewFriend() {}
EXPORT void NewGroup() {}
EXPORT void RemoveFriend(uint8_t) {}
EXPORT void RemoveGroup() {}
EXPORT int32_t HookMouseProc(int32_t, int32_t, int32_t) {
    return 0;
}
EXPORT int32_t HookKeyboardProc(int32_t, int32_t, int32_t) {
    return 0;
}
