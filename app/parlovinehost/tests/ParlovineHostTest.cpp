// The messaging host against a stand-in plug-in built by the tests.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "FakePluginState.h"
#include "parlovinehost/ParlovineHost.h"
#include "testsupport/TempDir.h"

namespace ombrix {
namespace {

using namespace parlovine;
namespace fs = std::filesystem;

// A tree node as plain data, so tests can read the parent and text the host set.
struct Node {
    Node* parent = nullptr;
    std::u16string text;
};

// Controls as plain records; text is 10 pixels a unit, the tree 200 wide.
class FakeControls : public IParlovineControls {
public:
    // Returns the addresses of six int members; the host puts them in the init record, where tests
    // compare them by address.
    parlovine::ParlovineControls CreateControls() override {
        ++created;
        order.push_back("create");
        return {&tree, &button, &caption, &label, &picture, &panel};
    }
    void FreeControls() override {
        // Logs the plug-in's uninit count at this moment, so a test can tell whether freeing came
        // before uninitialising.
        order.push_back("free, uninits so far " + std::to_string(uninitsAtFree()));
    }
    void SetTreeEditedHandler(std::function<void(void*, std::u16string&)> h) override {
        // Kept so a test can run a tree edit as if the control had raised it.
        edited = std::move(h);
    }
    void SetTreeColor(std::uint32_t c) override { color = c; }
    void SetFontColorStyle(void*, std::int32_t, std::uint8_t) override {}
    void* TreeAddChild(void*, void* parent) override {
        // Nodes are owned here; a returned pointer stays valid until TreeClear.
        nodes.push_back(std::make_unique<Node>());
        nodes.back()->parent = static_cast<Node*>(parent);
        return nodes.back().get();
    }
    // Ignores the position and adds a new root node.
    void* TreeInsertNode(void* tree, void*) override { return TreeAddChild(tree, nullptr); }
    void TreeClear(void*) override { nodes.clear(); }
    void TreeDeleteNode(void*) override {}
    void SetNodeText(void* node, const std::u16string& t) override {
        static_cast<Node*>(node)->text = t;
    }
    int TreeWidth(void*) override { return 200; }
    int TextWidth(void*, const std::u16string& t) override {
        // 10 pixels per UTF-16 unit: u"short" measures 50.
        return 10 * static_cast<int>(t.size());
    }
    void SetBrushColor(void*, std::int32_t) override {}
    void SetLabelCaption(void* l, const std::u16string& t) override { labels[l] = t; }

    // Returns -1 until SetUp points it at the shared state.
    std::function<int()> uninitsAtFree = [] { return -1; };
    int created = 0;
    std::vector<std::string> order;
    std::function<void(void*, std::u16string&)> edited;
    std::uint32_t color = 0;
    std::vector<std::unique_ptr<Node>> nodes;
    std::map<void*, std::u16string> labels;
    int tree = 0, button = 0, caption = 0, label = 0, picture = 0, panel = 0;
};

FakePluginState& State() {
    // The host's dlopen of the same path shares this handle and its statics.
    static void* handle = dlopen(FAKE_PLUGIN, RTLD_NOW);
    // Looked up on every call; the handle is opened only once.
    auto fn = reinterpret_cast<TFakeState>(dlsym(handle, "FakeState"));
    return *fn();
}

int32_t gStatusCalls = 0;
// Returns the running count, so the value shows how many times the plug-in called it.
int32_t FakeStatusNotify(uint8_t, int32_t, uint8_t) {
    return ++gStatusCalls;
}

class ParlovineHost : public ::testing::Test {
protected:
    void SetUp() override {
        // The state lives in the loaded library and outlives each test, so it is reset here.
        State() = FakePluginState{};
        // Read at free time, not now, so the order entry shows the count as it stood then.
        controls_.uninitsAtFree = [] { return State().uninits; };
    }
    std::unique_ptr<TParlovineMgmt> Make(std::string path = FAKE_PLUGIN) {
        ParlovineHostSettings s;
        s.libraryPath = std::move(path);
        s.programFolder = "/opt/ombrix/";
        s.controls = &controls_;
        // Text ids map to "text " plus the last digit: id 23 gives u"text 3".
        s.text = [](int32_t id) { return u"text " + std::u16string(1, char16_t(u'0' + id % 10)); };
        s.font = [] { return ParlovineFont{"DejaVu Sans", 1, 9}; };
        // The only call-client function given; the remaining call-client slots stay unset.
        s.callClient.StatusNotify = reinterpret_cast<void*>(&FakeStatusNotify);
        return std::make_unique<TParlovineMgmt>(
            s, [this](uint8_t level, const std::string& t) { logs_.emplace_back(level, t); });
    }
    std::vector<int32_t> ParamIds() {
        std::vector<int32_t> ids;
        for (auto& p : State().params) ids.push_back(p.id);
        return ids;
    }

    FakeControls controls_;
    std::vector<std::pair<uint8_t, std::string>> logs_;
};

// The record must carry the controls, the font, folders and colour from settings, and every slot
// the host provides.
TEST_F(ParlovineHost, InitRecordCarriesControlsSettingsAndSlots) {
    auto host = Make();
    ASSERT_TRUE(host->Loaded());
    ASSERT_TRUE(host->Initialised());
    const FakePluginState& st = State();
    EXPECT_EQ(st.inits, 1);
    EXPECT_EQ(st.rec.Controls.FriendTree, &controls_.tree);
    EXPECT_EQ(st.rec.Controls.StatePanel, &controls_.panel);
    EXPECT_EQ(st.fontName, "DejaVu Sans");
    EXPECT_EQ(st.fontSize, 9);
    EXPECT_EQ(st.regBase, "Software\\Tarv1511\\Ombrix\\1.0");
    EXPECT_EQ(st.treeColor, 0xE8F2FFu);
    EXPECT_EQ(st.appFolder, u"/opt/ombrix/");
    // The image folder is the program folder with "images/" appended.
    EXPECT_EQ(st.imageFolder, u"/opt/ombrix/images/");
    // Connection and own name are sent later, by SetConnection and the setter, not at init.
    EXPECT_EQ(st.rec.Params[kParamConnection], nullptr);
    EXPECT_EQ(st.rec.Params[kParamOwnName], nullptr);
    for (int i = 0; i < kSlotCount; ++i) {
        // Call-client slots may be null because only StatusNotify was given; every other slot must
        // be filled by the host.
        const bool callClient = (i >= kSlotAddAsFriendReq && i <= kSlotSendFile) ||
                                i == kSlotChatMessageStored || i == kSlotSendChatMessageAs;
        if (!callClient) {
            EXPECT_NE(st.rec.Funcs[i], nullptr) << "slot " << i;
        }
    }
    // The call-client function is passed through unchanged.
    EXPECT_EQ(st.rec.Funcs[kSlotStatusNotify], reinterpret_cast<void*>(&FakeStatusNotify));

    // Host slots reach the instance.
    std::vector<uint8_t> states;
    std::int32_t created = 0;
    MessagingHostEvents e;
    e.OnStateChanged = [&](uint8_t s) { states.push_back(s); };
    e.OnGroupCreated = [&](std::int32_t& id, const std::u16string& caption) {
        EXPECT_EQ(caption, u"Golf");
        EXPECT_EQ(id, 0);
        id = 77;
        ++created;
    };
    host->SetEvents(std::move(e));
    // Called directly as the plug-in would; the host must record the state and raise its event.
    reinterpret_cast<THostStateChanged>(st.rec.Funcs[kSlotStateChanged])(3);
    EXPECT_EQ(host->OwnState(), 3);
    EXPECT_EQ(states, std::vector<uint8_t>{3});
    std::int32_t groupRec = 0;
    // The handler sets the id through its reference, and the host writes it back into the
    // plug-in's int.
    reinterpret_cast<THostGroupCreated>(st.rec.Funcs[kSlotGroupCreated])(&groupRec, u"Golf");
    EXPECT_EQ(groupRec, 77);
    // The UTF-16 text reaches the log callback as UTF-8, non-ASCII included.
    reinterpret_cast<THostLog>(st.rec.Funcs[kSlotLog])(2, u"from the plug-in ü");
    ASSERT_FALSE(logs_.empty());
    EXPECT_EQ(logs_.back(), std::make_pair(uint8_t{2}, std::string("from the plug-in ü")));
    // A null text must be tolerated.
    reinterpret_cast<THostLog>(st.rec.Funcs[kSlotLog])(2, nullptr);
    EXPECT_EQ(reinterpret_cast<THostHookProc>(st.rec.Funcs[kSlotMouseHook])(-1, 2, 3), 0);
}

TEST_F(ParlovineHost, ForwardingOnlyWhileReady) {
    auto host = Make();
    const TChatMessageInfo message{};
    host->PutDoEvent(48, "x", 1);
    // Before SetConnection nothing reaches the plug-in, so storing fails.
    EXPECT_FALSE(host->PutChatMessage(&message, sizeof message, 5)) << "nobody to store it";
    host->ChangeState(3, 1);
    host->RefreshFriendAll();
    host->FriendInfoChanged(1004);
    host->SendTextSettings();
    EXPECT_TRUE(host->BeforeLogout(false)) << "allowed without asking";
    EXPECT_TRUE(State().events.empty());
    EXPECT_TRUE(State().states.empty());
    EXPECT_TRUE(State().forces.empty());
    EXPECT_EQ(State().refreshes, 0);
    EXPECT_TRUE(State().params.empty());

    MessagingLogin login;
    login.passwordKey = "00112233445566778899aabbccddeeff";
    login.userFolder = "/home/u/.tarv1511/ombrix/1001";
    login.webSite = "127.0.0.1:8080";
    // Login sends four parameters in this order and makes the host ready.
    host->SetConnection(login);
    EXPECT_TRUE(host->Ready());
    EXPECT_EQ(ParamIds(), (std::vector<int32_t>{kParamConnection, kParamPasswordKey,
                                                kParamUserFolder, kParamWebSite}));
    EXPECT_STREQ(reinterpret_cast<const char*>(State().params[3].bytes.data()), "127.0.0.1:8080");
    const auto& folder = State().params[2].bytes;
    // The host adds a trailing slash to the user folder.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(folder.data())),
              u"/home/u/.tarv1511/ombrix/1001/");
    // 30 UTF-16 units times 2 bytes; len leaves out the terminator.
    EXPECT_EQ(State().params[2].len, 2 * 30);

    host->PutDoEvent(48, "abcdef", 6);
    // A received message goes in with its receipt, for the plug-in to name once stored, and
    // with the sender's stamp when the call client gave one.
    EXPECT_TRUE(host->PutChatMessage(&message, sizeof message, 5));
    EXPECT_EQ(State().receipts, std::vector<uint32_t>{5});
    TChatMessageStamped stamped{};
    stamped.Tick = 0xCAFE0001u;
    EXPECT_TRUE(host->PutChatMessage(&stamped, sizeof stamped, 7));
    EXPECT_EQ(State().receipts, (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(State().stamps, (std::vector<uint32_t>{0, 0xCAFE0001u}));
    // One byte short matches neither message size and is refused.
    EXPECT_FALSE(host->PutChatMessage(&stamped, sizeof stamped - 1, 8)) << "neither shape";
    host->ChangeState(3, 1);
    host->RefreshFriendAll();
    // The plug-in now refuses; a forced request is still passed to it as 1.
    State().allow = 0;
    EXPECT_FALSE(host->BeforeLogout(true));
    EXPECT_EQ(State().forces, std::vector<uint8_t>{1});
    // The event sent before ready is absent, while both accepted messages arrive as deliveries.
    EXPECT_EQ(State().events, (std::vector<std::pair<int32_t, int32_t>>{
                                  {48, 6},
                                  {CE_ChatMessage, int32_t(sizeof(TChatMessageDelivery))},
                                  {CE_ChatMessage, int32_t(sizeof(TChatMessageDelivery))}}));
    EXPECT_EQ(State().states.size(), 1u);
    EXPECT_EQ(State().refreshes, 1);
    host->FriendInfoChanged(1004);
    EXPECT_EQ(State().infoChanged, std::vector<int32_t>{1004}) << "only while ready";

    State().params.clear();
    host->SendTextSettings();
    // Text settings go as five parameters in this order.
    EXPECT_EQ(ParamIds(), (std::vector<int32_t>{kParamLangStr, kParamResModule, kParamFontName,
                                                kParamFontCharset, kParamFontSize}));

    // After this, forwarding stops again and logouts are allowed without asking.
    host->SetNotReady();
    host->PutDoEvent(6, nullptr, 0);
    EXPECT_FALSE(host->PutChatMessage(&message, sizeof message, 6));
    // Still the three events from before.
    EXPECT_EQ(State().events.size(), 3u);
    EXPECT_TRUE(host->BeforeLogout(false));
}

// Each setter compares against the last value sent, starting from the initial ones.
TEST_F(ParlovineHost, SettersSendOnlyChanges) {
    auto host = Make();
    host->SetOwnName(u"me");
    host->SetOwnName(u"me");
    host->SetDenyAddFriendReq(0);  // the initial value
    host->SetDenyAddFriendReq(1);
    host->SetDenyAddFriendReq(1);
    host->SetTreeColor(0xE8F2FF);  // the initial value
    host->SetTreeColor(0x123456);
    EXPECT_EQ(ParamIds(),
              (std::vector<int32_t>{kParamOwnName, kParamDenyAddFriend, kParamTreeColor}));
    // u"me" is 2 units of 2 bytes, without the terminator.
    EXPECT_EQ(State().params[0].len, 4);
    EXPECT_EQ(State().params[1].bytes, std::vector<uint8_t>{1});
    // The colour also reaches the controls.
    EXPECT_EQ(controls_.color, 0x123456u);
    EXPECT_EQ(host->OwnName(), u"me");
}

TEST_F(ParlovineHost, NodeTextsAreCutToTheTreeWidth) {
    auto host = Make();
    auto add = reinterpret_cast<THostTreeAddChild>(State().rec.Funcs[kSlotTreeAddChild]);
    auto setText = reinterpret_cast<THostSetNodeText>(State().rec.Funcs[kSlotSetNodeText]);
    auto* node = static_cast<Node*>(add(&controls_.tree, nullptr, u"short"));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text, u"short");
    // 200 - 70 pixels: 13 units.
    setText(node, u"a much longer caption than fits");
    // 10 letters plus "..." fills the 13 units.
    EXPECT_EQ(node->text, u"a much lon...");
    setText(node, u"exactly 13 ch");
    // Exactly 13 units fit, so no dots are added.
    EXPECT_EQ(node->text, u"exactly 13 ch");
    // A pair of surrogates is never cut in half.
    setText(node, u"123456789\U0001F600xyzw");
    // Cutting to 10 units would split the emoji's pair, so only 9 units are kept before the dots.
    EXPECT_EQ(node->text, u"123456789...");
    auto* child = static_cast<Node*>(add(&controls_.tree, node, u"x"));
    EXPECT_EQ(child->parent, node);
    // A negative width still yields the dots alone.
    EXPECT_EQ(ElideToWidth(u"abc", -5, [](const std::u16string& t) { return int(t.size()); }),
              u"...");
}

TEST_F(ParlovineHost, TreeEditsGoThroughTheLibraryWithinTheBuffer) {
    auto host = Make();
    ASSERT_TRUE(controls_.edited);
    std::u16string text(2000, u'g');
    State().editResult = u"Renamed";
    controls_.edited(&controls_.tree, text);
    // The plug-in saw only 1024 of the 2000 units, cut to the host's buffer.
    EXPECT_EQ(State().editSeen.size(), 1024u);
    // The plug-in's answer replaces the caller's string.
    EXPECT_EQ(text, u"Renamed");
}

TEST_F(ParlovineHost, MissingOrIncompleteLibraryLeavesMessagingOff) {
    {
        auto host = Make("/nonexistent/libparlovine.so");
        EXPECT_FALSE(host->Loaded());
        // The controls are created even when the library cannot be loaded.
        EXPECT_EQ(controls_.created, 1) << "the controls exist, empty";
        MessagingLogin login;
        host->SetConnection(login);
        host->PutDoEvent(6, nullptr, 0);
        host->ChangeState(1, 1);
        host->SetOwnName(u"me");
        EXPECT_TRUE(host->BeforeLogout(false));
        // The failed load is logged.
        ASSERT_FALSE(logs_.empty());
    }
    {
        // This library loads but has no init entry point.
        auto host = Make(NOINIT_PLUGIN);
        EXPECT_TRUE(host->Loaded());
        EXPECT_FALSE(host->Initialised());
        // A library that never started means running without messaging: logouts go ahead.
        MessagingLogin login;
        host->SetConnection(login);
        EXPECT_TRUE(host->BeforeLogout(false));
        EXPECT_TRUE(host->BeforeLogout(true));
    }
    // Neither host ever started the library that records state.
    EXPECT_EQ(State().inits, 0);
}

TEST_F(ParlovineHost, NeverLoadedFromTheCurrentFolder) {
    const ombrix::testsupport::TempDir cwd("parlovine-cwd"), programDir("parlovine-prog");
    const fs::path& here = cwd.path();
    const fs::path& program = programDir.path();
    // A copy of the plug-in that records state sits in the current folder, and the relative name
    // must still not find it.
    fs::copy_file(FAKE_PLUGIN, here / "libparlovine.so", fs::copy_options::overwrite_existing);
    const fs::path before = fs::current_path();
    fs::current_path(here);
    {
        auto relative = Make("libparlovine.so");
        EXPECT_FALSE(relative->Loaded());
        ParlovineHostSettings s;
        s.programFolder = program.string() + "/";
        // No library path is set, so the test expects the empty program folder to be the only
        // place looked.
        TParlovineMgmt host(s, {});
        EXPECT_FALSE(host.Loaded()) << "the program folder has no library";
    }
    // Restored before the TempDirs go out of scope and their folders are removed.
    fs::current_path(before);
    EXPECT_EQ(State().inits, 0);
}

TEST_F(ParlovineHost, ShutdownFreesControlsThenUninitialises) {
    {
        auto host = Make();
        // While a host exists it is the registered instance.
        EXPECT_EQ(TParlovineMgmt::Instance(), host.get());
    }
    EXPECT_EQ(TParlovineMgmt::Instance(), nullptr);
    EXPECT_EQ(State().uninits, 1);
    ASSERT_EQ(controls_.order.size(), 2u);
    // Free came first: the plug-in had not yet been uninitialised.
    EXPECT_EQ(controls_.order[1], "free, uninits so far 0");
}

}  // namespace
}  // namespace ombrix
