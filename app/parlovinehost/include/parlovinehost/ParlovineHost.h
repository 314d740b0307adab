// The program's side of the messaging library: makes the controls the library
// draws on, loads it from the program folder, hands it its settings and the
// host functions, and forwards events and presence while a user is logged in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "center/MessagingHost.h"
#include "parlovine/Parlovine.h"
#include "platform/library.h"

namespace platform {
class ResourceModule;
}

namespace ombrix {

// What the host functions do to the controls; the window layer implements it.
class IParlovineControls {
public:
    virtual ~IParlovineControls() = default;
    // Makes the controls on the friend and user-state panels.
    virtual parlovine::ParlovineControls CreateControls() = 0;
    // Frees them (caption label, button, state label, picture, tree).
    virtual void FreeControls() = 0;
    // The tree's in-place edits: the handler may change the text.
    virtual void SetTreeEditedHandler(std::function<void(void* node, std::u16string& text)>) = 0;
    virtual void SetTreeColor(std::uint32_t color) = 0;

    virtual void SetFontColorStyle(void* widget, std::int32_t color, std::uint8_t style) = 0;
    virtual void* TreeAddChild(void* tree, void* parent) = 0;
    virtual void* TreeInsertNode(void* tree, void* before) = 0;
    virtual void TreeClear(void* tree) = 0;
    virtual void TreeDeleteNode(void* node) = 0;
    virtual void SetNodeText(void* node, const std::u16string& text) = 0;
    // Width of the tree owning the node, and of a text in its font, in pixels.
    virtual int TreeWidth(void* node) = 0;
    virtual int TextWidth(void* node, const std::u16string& text) = 0;
    virtual void SetBrushColor(void* widget, std::int32_t color) = 0;
    virtual void SetLabelCaption(void* label, const std::u16string& text) = 0;
};

// The call client's chat functions handed to the library unchanged (slots 9-16, 30, 31).
struct ParlovineCallClientFns {
    void* AddAsFriendReq = nullptr;
    void* AnswerAddAsFriendReq = nullptr;
    void* StatusNotify = nullptr;
    void* CreateSession = nullptr;
    void* InviteFriend = nullptr;
    void* SecedeSession = nullptr;
    void* SendChatMessage = nullptr;
    void* SendFile = nullptr;
    void* ChatMessageStored = nullptr;
    void* SendChatMessageAs = nullptr;
};
// Morvandel's own functions.
ParlovineCallClientFns MorvandelChatFns();

struct ParlovineFont {
    std::string name;  // UTF-8
    std::uint8_t charset = 0;
    std::int32_t size = 9;
};

struct ParlovineHostSettings {
    // Absolute path of the library; empty: "libparlovine.so" in the program folder.
    std::string libraryPath;
    std::string programFolder;  // trailing '/'; empty: the program's folder
    std::function<std::u16string(std::int32_t id)> text;
    std::function<ParlovineFont()> font;
    const platform::ResourceModule* resources = nullptr;
    IParlovineControls* controls = nullptr;  // no controls (and nothing drawn) when null
    ParlovineCallClientFns callClient;
    std::string registryBase = "Software\\Tarv1511\\Ombrix\\1.0";
};

// Space kept from the tree's width when a node's text is cut.
inline constexpr int kNodeTextMargin = 70;

// Cuts text with a trailing "..." so that it fits maxWidth as measured.
std::u16string ElideToWidth(const std::u16string& text, int maxWidth,
                            const std::function<int(const std::u16string&)>& measure);

class TParlovineMgmt : public IMessagingHost, public jx::TJxObject {
public:
    TParlovineMgmt(ParlovineHostSettings settings, jx::TLogMethod log);
    ~TParlovineMgmt() override;

    std::string ClassName() const override { return "TParlovineMgmt"; }

    void SetEvents(MessagingHostEvents events) override;
    bool Ready() const override { return ready_; }
    void SetConnection(const MessagingLogin& login) override;
    void SetNotReady() override { ready_ = false; }
    bool BeforeLogout(bool force) override;
    void PutDoEvent(std::int32_t eventType, const void* data, std::int32_t len) override;
    bool PutChatMessage(const void* data, std::int32_t len, std::uint32_t receipt) override;
    void ChangeState(std::uint8_t state, std::uint8_t flag) override;
    void RefreshFriendAll() override;
    void FriendInfoChanged(std::int32_t friendId) override;
    void SendTextSettings() override;
    void SetOwnName(const std::u16string& name) override;
    const std::u16string& OwnName() const override { return ownName_; }
    void SetDenyAddFriendReq(std::uint8_t value) override;
    void SetTreeColor(std::uint32_t color) override;
    std::uint8_t OwnState() const override { return ownState_; }

    bool Loaded() const { return library_.IsOpen(); }
    bool Initialised() const { return initialised_; }

    // The instance the host functions reach (null when none).
    static TParlovineMgmt* Instance();

    // Host-function bodies (public for the plain functions that call them).
    void HostLog(std::int32_t level, const char16_t* text);
    void* HostTreeAddChild(void* tree, void* parent, const char16_t* text);
    void* HostTreeInsertNode(void* tree, void* node, const char16_t* text);
    void HostSetNodeText(void* node, const char16_t* text);
    void HostStateChanged(std::int32_t state);
    IParlovineControls* Controls() const { return settings_.controls; }
    MessagingHostEvents& Events() { return events_; }

private:
    struct Exports;
    void CreateControls();
    void FreeControls();
    void LoadAgent();
    void UnloadAgent();
    void OnTreeEdited(void* node, std::u16string& text);

    ParlovineHostSettings settings_;
    MessagingHostEvents events_;
    std::atomic<bool> ready_{false};
    std::u16string ownName_;
    std::array<char16_t, 1025> editBuffer_{};
    std::atomic<std::uint8_t> ownState_{0};
    parlovine::ParlovineControls controls_;
    bool controlsMade_ = false;
    platform::Library library_;
    std::unique_ptr<Exports> exports_;
    bool initialised_ = false;
    std::uint8_t denyAddFriendReq_ = 0;
    std::uint32_t treeColor_ = 0xE8F2FF;
    // Values whose addresses the library reads during a SetParams call.
    std::string fontName_;
    std::uint8_t fontCharset_ = 0;
    std::int32_t fontSize_ = 0;
    std::u16string appFolder_, imageFolder_, userFolder_;
    std::string passwordKey_;
    std::string webSite_;
    const platform::ResourceModule* resources_ = nullptr;
};

// The controller's factory for the real host.
MessagingHostFactory MakeParlovineHostFactory(ParlovineHostSettings settings);

}  // namespace ombrix
