/*
 * Tests the keypad mapper with map files written to a temporary folder, and the glue with static
 * functions that give fixed answers. The fixture's sources are lambdas reading its own fields, so
 * a test can change mapped, number or state after Make and the next Translate sees the new values.
 * The learning test runs a real message target and loop to receive the posted raw key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/main_loop.h"
#include "testsupport/TempDir.h"
#include "usbglue/KeypadMapper.h"
#include "usbglue/PelkomoraGlue.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

class KeypadMapperTest : public ::testing::Test {
protected:
    KeypadMapperTest() {
        dir = ombrix::testsupport::MakeTempFolder("kmp");
        path = (dir / kKeyMapFileName).string();
    }
    ~KeypadMapperTest() override { fs::remove_all(dir); }
    void Write(const std::string& text) { std::ofstream(path) << text; }
    TKeypadMapper Make() {
        return TKeypadMapper(
            path, {[this] { return mapped; }, [this] { return number; }, [this] { return state; }});
    }

    fs::path dir;
    std::string path;
    bool mapped = false;
    // This number lies outside 28100000 to 28199999, so the fixed tables use the second table
    // unless a case changes it.
    int32_t number = 10001;
    PhoneState state = psReady;
};

TEST_F(KeypadMapperTest, LearnedMapAloneWorksWhenMapped) {
    Write(
        "[Keypad mapper]\nFUNCBTN_IDX_PICKUP=40\nBTN_IDX_KEY5=0\nBTN_IDX_KEY1=41\n"
        "FUNCBTN_IDX_HANGUP=41\n");
    mapped = true;
    auto m = Make();
    EXPECT_EQ(m.Translate(40), 'P');
    // '5' is not in the file, and with mapping on that gives 0 even though '5' is a plain key.
    EXPECT_EQ(m.Translate('5'), 0);
    // Two keys on one raw code: the earlier in table order wins.
    EXPECT_EQ(m.Translate(41), '1');
    // KEY5=0 stores nothing, while both entries for 41 are kept: PICKUP, KEY1 and HANGUP.
    ASSERT_EQ(m.Entries().size(), 3u);
}

TEST_F(KeypadMapperTest, MissingOrDamagedFileGivesAnEmptyMap) {
    mapped = true;
    auto m = Make();
    EXPECT_TRUE(m.Entries().empty());
    EXPECT_EQ(m.Translate('5'), 0);
    // The junk value reads as 0, so no entry is stored whatever the parser makes of the unclosed
    // header.
    Write("[Keypad mapper]\nBTN_IDX_KEY5=junk\n[oops\n");
    m.LoadFromFile(path);
    EXPECT_TRUE(m.Entries().empty());
}

TEST_F(KeypadMapperTest, FixedTablesForTheKnownPhone) {
    auto m = Make();
    // 0x000E with its low three bits cleared is 8, which selects the fixed tables.
    m.SetDeviceIds(0x0D8C, 0x000E);
    // 28100000 and 28199999 are the ends of the first table's range. 28099999 falls just below it
    // and uses the second table, where '#' depends on the state.
    struct Case {
        int32_t number;
        PhoneState state;
        int32_t raw, expected;
    } cases[] = {
        {28100000, psReady, '*', 'T'}, {28100000, psReady, '#', 0},   {28100000, psReady, 'P', 'P'},
        {28100000, psReady, '0', 'Q'}, {28199999, psReady, 'U', '0'}, {28099999, psReady, '#', 'T'},
        {10001, psReady, '#', 'T'},    {10001, psTalking, '#', 'Q'},  {10001, psIncoming, '#', 'T'},
        {10001, psTalking, 'P', 0},    {10001, psTalking, 'Q', '*'},  {10001, psTalking, '*', 'U'},
        {10001, psTalking, '5', '5'},  {10001, psTalking, '2', '4'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.number << " " << char(c.raw));
        number = c.number;
        state = c.state;
        EXPECT_EQ(m.Translate(c.raw), c.expected);
    }
}

TEST_F(KeypadMapperTest, OtherPhonesPassKeysUnchanged) {
    auto m = Make();
    m.SetDeviceIds(0x06E6, 0xC31C);
    for (int32_t k : {'0', '9', '*', '#', 'P', 'Q', 'T', 'U', 'V'}) EXPECT_EQ(m.Translate(k), k);
    // 0x0010 is still 16 after clearing the low bits, so it fails the product check.
    m.SetDeviceIds(0x0D8C, 0x0010);  // same vendor, other product
    EXPECT_EQ(m.Translate('#'), '#');
}

class FakeDialog : public IKeyLearningDialog {
public:
    FakeDialog(platform::Handle w, bool ok, std::function<void()> during)
        : w_(w), ok_(ok), during_(std::move(during)) {}
    platform::Handle Window() const override { return w_; }
    void LoadFile(const std::string& p) override { loaded = p; }
    // Runs the test's callback as if the user acted while the dialog was open, then returns ok_ as
    // the OK or cancel result.
    bool ShowModal() override {
        during_();
        return ok_;
    }
    std::string loaded;

private:
    platform::Handle w_;
    bool ok_;
    std::function<void()> during_;
};

TEST_F(KeypadMapperTest, WhileLearningKeysGoToTheDialogOnly) {
    platform::MessageLoop loop;
    std::vector<platform::WParam> raw;
    const auto w = platform::CreateMessageTarget(
        [&](const platform::Message& msg) {
            if (msg.id == APP_MSG_KEYPAD_RAW_KEY) raw.push_back(msg.wParam);
            return platform::LResult{0};
        },
        &loop);
    mapped = true;
    auto m = Make();
    std::vector<int32_t> routed;
    m.ShowSettings([&] {
        // Inside ShowModal the mapper is learning, so Route(40) must give 0 and post 40 to w.
        return std::make_unique<FakeDialog>(w, true, [&] {
            EXPECT_TRUE(m.Learning());
            routed.push_back(m.Route(40));
            // The dialog saves what the user taught.
            Write("[Keypad mapper]\nFUNCBTN_IDX_PICKUP=40\n");
        });
    });
    // The posted key arrives only when the loop runs, after ShowSettings has returned.
    loop.ProcessPending();
    EXPECT_EQ(routed, std::vector<int32_t>{0});
    EXPECT_EQ(raw, std::vector<platform::WParam>{40});
    EXPECT_FALSE(m.Learning());
    // Reloaded after OK.
    EXPECT_EQ(m.Route(40), 'P');
    platform::DestroyMessageTarget(w);
}

// A stand-in for the library's exports, counting what the glue calls.
struct FakeLib {
    // These are static, so they are shared by all tests; each test resets phones and stateCalls
    // itself.
    static inline int phones = 0, stateCalls = 0, lastState = -1;
    static int Amount() { return phones; }
    static int State(int s, void*) {
        ++stateCalls;
        lastState = s;
        return 1;
    }
    static int Out() { return 4; }
    static int In() { return 5; }
    // Without a phone this reports failure, which makes OnArrival clear both ids.
    static int Ids(int* v, int* p) {
        if (!phones) return 0;
        *v = 0x0D8C;
        *p = 0x000E;
        return 1;
    }
    // Init, Uninit and SetActiveIndex keep their defaults, which point to the real library.
    static PelkomoraApi Api() {
        PelkomoraApi a;
        a.AmountOfPhones = &Amount;
        a.ChangeState = &State;
        a.WaveOutId = &Out;
        a.WaveInId = &In;
        a.DeviceId = &Ids;
        return a;
    }
};

TEST(PelkomoraGlueTest, NoPhoneMeansNoLibraryCallsAndZero) {
    FakeLib::phones = 0;
    FakeLib::stateCalls = 0;
    TPelkomoraGlue glue(FakeLib::Api());
    EXPECT_EQ(glue.RingControl(PHONE_RING_REMOTE, nullptr), 0);
    EXPECT_EQ(glue.PlaybackDevice(), 0);
    EXPECT_EQ(glue.RecordDevice(), 0);
    // With no phone, RingControl must return before reaching ChangeState.
    EXPECT_EQ(FakeLib::stateCalls, 0);
    glue.OnArrival(1);
    EXPECT_EQ(glue.VendorId(), 0);
}

TEST(PelkomoraGlueTest, WithAPhoneTheCallsGoThrough) {
    FakeLib::phones = 1;
    FakeLib::stateCalls = 0;
    TPelkomoraGlue glue(FakeLib::Api());
    auto ring = TPelkomoraGlue::IncomingRing("/opt/ombrix/");
    EXPECT_EQ(ring.Repeat, 100);
    EXPECT_STREQ(ring.Path, "/opt/ombrix/sound/ring.wav");
    EXPECT_EQ(glue.RingControl(PHONE_RING_INCOMING, &ring), 1);
    EXPECT_EQ(FakeLib::lastState, 2);
    EXPECT_EQ(glue.PlaybackDevice(), 4);
    EXPECT_EQ(glue.RecordDevice(), 5);
    glue.OnArrival(1);
    EXPECT_EQ(glue.VendorId(), 0x0D8C);
    EXPECT_EQ(glue.ProductId(), 0x000E);
}

// Calls the real library exports and expects no phone to be attached where the test runs.
TEST(PelkomoraGlueTest, RealLibraryWithoutPhones) {
    TPelkomoraGlue glue;
    EXPECT_EQ(glue.RingControl(PHONE_RING_OFF, nullptr), 0);
    EXPECT_EQ(glue.PlaybackDevice(), 0);
}

}  // namespace
}  // namespace ombrix
