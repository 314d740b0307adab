/*
 * Checks the TigerJet model objects that CreateTjModel builds from a product id against the
 * simulated TigerJet library. The fixture plugs the simulated device, creates a model over a bus
 * bound to the simulator's entry point and a hook debouncer, and opens it. Tests then either read
 * simulated registers back to see what the model wrote, or call Poll and, when it returns true,
 * GetKey to read events. The model is destroyed before the simulator is unplugged and reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/WaitFor.h"
#include "tj_models.h"
#include "tjipsys/TjSim.h"

using namespace pelkomora;

// The simulator's entry point, given to TjBus so that models call straight into the simulation.
extern "C" int TjIpSysCall(int command, intptr_t param, void* data);

namespace {

// Each model against the simulated TigerJet library's registers.
class TjModelTest : public ::testing::Test {
protected:
    void SetUp() override { TjSim_Reset(); }
    void TearDown() override {
        // The model goes first, while the simulated device it uses still exists.
        model_.reset();
        TjSim_Unplug();
        TjSim_Reset();
    }
    // Plugs before creating, so Open finds the device. EXPECT is used because ASSERT_* can only
    // appear in functions returning void.
    CTjModel& Start(int productId) {
        TjSim_Plug(productId);
        model_ = CreateTjModel(productId, bus_, debounce_);
        EXPECT_TRUE(model_);
        model_->Open();
        return *model_;
    }
    // Polls until an event comes (at most n polls); the event's model code or -1.
    int NextKey(int polls = 5) {
        // Returns the model code of the first event seen within the given number of polls, or -1
        // if none comes.
        for (int i = 0; i < polls; ++i) {
            if (model_->Poll()) return model_->GetKey();
        }
        return -1;
    }
    static std::string Display() {
        // The display holds 14 characters plus a terminator.
        char text[15];
        TjSim_DisplayText(text);
        return text;
    }

    TjBus bus_{&TjIpSysCall};
    TjHookDebounce debounce_;
    std::unique_ptr<CTjModel> model_;
};

}  // namespace

// Ids 0x7210, 0x1234 and 0x8258 give no model. The echo canceller is set when the id with its low
// two bits cleared is 0x825C or 0xC25C, or when the id is exactly 0xC39C. For example, 0x825F & ~3
// is 0x825C, so it gets 1, while 0x831D & ~3 is 0x831C, so it gets 0. Every other listed id is
// polled except the four sound-only ones.
TEST(TjModelTable, ProductIdsChooseTheirKinds) {
    TjHookDebounce debounce;
    TjBus bus(nullptr);
    EXPECT_FALSE(CreateTjModel(0x7210, bus, debounce));
    EXPECT_FALSE(CreateTjModel(0x1234, bus, debounce));
    EXPECT_FALSE(CreateTjModel(0x8258, bus, debounce));
    for (int id :
         {0x0001, 0x8250, 0x831C, 0x831D, 0x831E, 0x825C, 0x825F, 0xB210, 0xB211, 0xB212, 0xC290,
          0xC31C, 0xC31D, 0xC31E, 0xC25C, 0xC25E, 0xC39C, 0xF210, 0xF250, 0xF310, 0xF350}) {
        auto model = CreateTjModel(id, bus, debounce);
        ASSERT_TRUE(model) << std::hex << id;
        const bool echo = (id & ~3) == 0x825C || (id & ~3) == 0xC25C || id == 0xC39C;
        EXPECT_EQ(model->EchoCanceller, echo ? 1 : 0) << std::hex << id;
        // Sound-only kinds are never polled.
        const bool polled = !(id == 0x8250 || id == 0xF310 || id == 0xF350 || id == 0xC290);
        EXPECT_EQ(model->ArmPoll(), polled) << std::hex << id;
    }
}

// Codes that have no phone key, such as 138, 139, 142, 143, 38, 40 and 0, translate to 0.
TEST(TjModelTable, KeyCodesToPhoneKeys) {
    const std::pair<int, char> cases[] = {
        {8, 'V'},   {13, 'T'}, {'0', '0'}, {'9', '9'}, {80, 'P'}, {81, 'Q'}, {106, '*'}, {135, 'U'},
        {136, '#'}, {138, 0},  {139, 0},   {142, 0},   {143, 0},  {38, 0},   {40, 0},    {0, 0}};
    for (auto [code, key] : cases) EXPECT_EQ(TjKeyToPhoneKey(code), key) << code;
}

// 0x831C writes direct register 1 as 0x2A. 0xC25E is an echo-canceller kind (0xC25E & ~3 is
// 0xC25C) and writes it as 0x28 instead. Only the masked bits of registers 18 and 19 are checked.
TEST_F(TjModelTest, LineChipStartProgramsTheChipWithOrWithoutEchoCanceller) {
    Start(0x831C);
    EXPECT_EQ(TjSim_Direct(67), 0x1E);
    EXPECT_EQ(TjSim_Indirect(0), 0x55C2);
    EXPECT_EQ(TjSim_Indirect(13), 0x6D40);
    EXPECT_EQ(TjSim_Indirect(42), 0x1000);
    EXPECT_EQ(TjSim_Direct(1), 0x2A);
    EXPECT_EQ(TjSim_Direct(22), 3);
    EXPECT_EQ(TjSim_Direct(64), 0x11);
    EXPECT_EQ(TjSim_Reg(18) & 0x18, 0x18);
    EXPECT_EQ(TjSim_Reg(19) & 0x58, 0x58);
    model_.reset();
    TjSim_Unplug();

    Start(0xC25E);
    EXPECT_EQ(TjSim_Direct(1), 0x28);
}

// The first write to direct register 92 is refused. Indirect 42, written earlier, keeps its value,
// and direct 1 is never written. Direct 22 is set after the initialisation, which shows the start
// carries on.
TEST_F(TjModelTest, LineChipInitialisationStopsAtARefusedWrite) {
    TjSim_FailDirectWrite(92, 1);  // first calibration write
    Start(0x831E);
    EXPECT_EQ(TjSim_Indirect(42), 0x1000);  // written before the failure
    EXPECT_EQ(TjSim_Direct(1), 0);          // never reached
    EXPECT_EQ(TjSim_Direct(22), 3);         // the start goes on after the initialisation
}

TEST_F(TjModelTest, LineChipTonesAndHookBecomeKeysAndAreEchoed) {
    Start(0xC31C);
    // Line tone codes 1 to 9 stay digits, while 10 becomes '0', 11 becomes 106 and 12 becomes 136.
    const std::pair<int, int> tones[] = {{1, '1'}, {9, '9'}, {10, '0'}, {11, 106}, {12, 136}};
    for (auto [code, key] : tones) {
        TjSim_LineTone(code);
        EXPECT_EQ(NextKey(), key) << code;
    }
    // The last echo was for '#' (12).
    EXPECT_EQ(TjSim_Reg(12), 12);
    EXPECT_EQ(TjSim_Reg(13), 0);
    EXPECT_EQ(TjSim_Reg(14) & 0x18, 0x10);

    TjSim_LineHook(1);
    EXPECT_EQ(NextKey(), 142);
    // A hook lift yields 142, and register 13 takes the high byte 0x80 of the 0x8000 echo. Putting
    // the handset down yields 143.
    EXPECT_EQ(TjSim_Reg(13), 0x80);  // off hook echoes 0x8000
    TjSim_LineHook(0);
    EXPECT_EQ(NextKey(), 143);
    EXPECT_EQ(NextKey(), -1);  // nothing pending
}

TEST_F(TjModelTest, LineChipThatLostItsSetupIsStartedAgain) {
    Start(0x831C);
    // Both registers are written with no data to mimic the chip losing its setup. A single poll
    // reports no key but writes the start values back.
    TjIpSysCall(kTjWriteDirect, 64, nullptr);  // the chip forgot its mode
    TjIpSysCall(kTjWriteIndirect, 0, nullptr);
    EXPECT_EQ(NextKey(1), -1);
    EXPECT_EQ(TjSim_Indirect(0), 0x55C2);
    EXPECT_EQ(TjSim_Direct(64), 0x11);
}

TEST_F(TjModelTest, LineChipAndPciRing) {
    CTjModel& m = Start(0x825D);
    m.Ring(3);
    EXPECT_EQ(TjSim_Ringing(), 1);
    m.Ring(0);
    EXPECT_EQ(TjSim_Ringing(), 0);
    model_.reset();
    TjSim_Unplug();

    // Each PCI event comes out as one key, in order: 10 gives '0', 5 gives '5', 11 gives 106, 12
    // gives 136, 0x101 gives 142 and 0x100 gives 143.
    CTjModel& pci = Start(0x0001);
    for (int event : {10, 5, 11, 12, 0x101, 0x100}) TjSim_PciEvent(event);
    for (int key : {int{'0'}, int{'5'}, 106, 136, 142, 143}) EXPECT_EQ(NextKey(1), key);
    EXPECT_EQ(NextKey(1), -1);
    pci.Ring(1);
    EXPECT_EQ(TjSim_Ringing(), 1);
}

TEST_F(TjModelTest, KeypadScanFindsEachKeyAndWaitsForItsRelease) {
    Start(0xB210);
    struct Case {
        int row, nibble, key;
    };
    // The row values 0x1E, 0x1D, 0x17 and 0x0F pick the row, and the column nibble has one bit
    // clear (0xE, 0xD, 0xB or 0x7). One poll reports the key and the next poll reports nothing.
    const Case cases[] = {{0x1E, 0xE, '1'}, {0x1E, 0x7, 138}, {0x1D, 0xD, '5'}, {0x1D, 0x7, 13},
                          {0x17, 0xB, '9'}, {0x17, 0x7, 8},   {0x0F, 0xE, 106}, {0x0F, 0xD, '0'},
                          {0x0F, 0xB, 136}, {0x0F, 0x7, 139}};
    for (const Case& c : cases) {
        TjSim_PressKeypad(c.row, c.nibble, 20);
        EXPECT_EQ(NextKey(1), c.key) << std::hex << c.row << " " << c.nibble;
        EXPECT_EQ(NextKey(1), -1) << "released key reported again";
    }
    // Two columns at once in one row match no column.
    TjSim_PressKeypad(0x1D, 0xC, 0);
    EXPECT_EQ(NextKey(1), -1);
    // A key held past 200 reads is still taken once per poll that sees it.
    TjSim_PressKeypad(0x1E, 0xD, 1000);
    EXPECT_EQ(NextKey(1), '2');
}

TEST_F(TjModelTest, KeypadRingerLineIsActiveLow) {
    CTjModel& m = Start(0xB212);
    EXPECT_EQ(TjSim_Ringing(), 0);
    // With the ringer off after the start, the bits of mask 0xD0 in register 19 read 0x50.
    EXPECT_EQ(TjSim_Reg(19) & 0xD0, 0x50);
    m.Ring(2);
    EXPECT_EQ(TjSim_Ringing(), 1);
    m.Ring(0);
    EXPECT_EQ(TjSim_Ringing(), 0);
}

TEST_F(TjModelTest, HandsetHookIsDebouncedOverTenReadings) {
    Start(0xF210);
    // First decision after loading reports the state found, on hook too.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(model_->Poll());
    EXPECT_TRUE(model_->Poll());
    EXPECT_EQ(model_->GetKey(), kTjKeyHookDown);

    // A bounce of 9 up readings changes nothing.
    TjSim_Handset(1);
    // Nine up readings followed by down readings reach no decision. A tenth consecutive up reading
    // is needed, so the change is reported on the tenth poll.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(model_->Poll());
    TjSim_Handset(0);
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(model_->Poll());

    TjSim_Handset(1);
    int polls = 0;
    while (!model_->Poll()) ++polls;
    EXPECT_EQ(polls, 9);
    EXPECT_EQ(model_->GetKey(), kTjKeyHookUp);
    EXPECT_EQ(NextKey(20), -1);  // held up: no repeat
}

TEST_F(TjModelTest, HandsetUsagesShowOnTheDisplay) {
    CTjModel& m = Start(0xF250);
    EXPECT_EQ(Display(), std::string(14, ' '));
    // Usages 0xB0 to 0xB9 are digits and 0x99 has no code.
    const std::pair<int, int> usages[] = {{0xB0, '0'}, {0xB9, '9'}, {0xBA, 106}, {0xBB, 136},
                                          {0x24, 135}, {0x2A, 8},   {0x31, 13},  {0x26, 138},
                                          {0x2F, 139}, {0x51, 40},  {0x52, 38},  {0x99, 0}};
    for (auto [usage, code] : usages) EXPECT_EQ(m.TranslateUsage(usage), code) << usage;
    // The translations above also typed onto the display, so talk clears it first.
    m.TranslateUsage(0x31);  // talk clears the line

    for (int d = 1; d <= 3; ++d) m.TranslateUsage(0xB0 + d);
    EXPECT_EQ(Display(), "123           ");
    m.TranslateUsage(0x2A);  // back removes the last digit
    EXPECT_EQ(Display(), "12            ");

    m.TranslateUsage(0x31);
    for (int i = 0; i < 15; ++i) m.TranslateUsage(0xB0 + (i % 10));
    // Fifteen digits, 0 to 9 and then 0 to 4, go into 14 places, so the first '0' is dropped.
    EXPECT_EQ(Display(), "12345678901234");  // the first '0' scrolled away
}

TEST_F(TjModelTest, HandsetWithoutDisplayOrBuzzerLeavesThemAlone) {
    // A device without a display or buzzer: typing leaves the display blank, and Ring starts no
    // sound.
    TjSim_Fit(0, 0);
    CTjModel& m = Start(0xF210);
    m.TranslateUsage(0xB5);
    EXPECT_EQ(Display(), std::string(14, ' '));
    m.Ring(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(TjSim_Ringing(), 0);
    m.Ring(0);
}

TEST_F(TjModelTest, HandsetBuzzerRingsAndStopsAtOnce) {
    CTjModel& m = Start(0xF210);
    EXPECT_EQ(TjSim_Reg(26), 1);  // probed and off
    m.Ring(5);
    // Ringing starts on another thread, so the test waits for it.
    ombrix::testsupport::WaitFor([] { return TjSim_Ringing() != 0; });
    EXPECT_EQ(TjSim_Ringing(), 1);
    const int divider = TjSim_Reg(24);
    // With integer division the divider is either 46875/400 - 1 = 116 or 46875/600 - 1 = 77.
    EXPECT_TRUE(divider == 46875 / 400 - 1 || divider == 46875 / 600 - 1) << divider;
    // Because Ring(0) joins the ring thread, ringing is already off when it returns.
    m.Ring(0);  // joins the ring thread
    EXPECT_EQ(TjSim_Ringing(), 0);
}
