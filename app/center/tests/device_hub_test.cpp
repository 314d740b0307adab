// The device hub on its own: which main-target messages it takes and what it
// makes of them, before any driver is started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceHub.h"
#include "mixer/AudioMixer.h"
#include "pelkomora/pelkomora.h"

namespace ombrix {
namespace {

TEST(DeviceHub, TakesOnlyTheDevicesMessages) {
    platform::MessageLoop loop;
    const platform::Handle target =
        platform::CreateMessageTarget([](const platform::Message&) { return 0; }, &loop);
    std::vector<std::string> seen;
    DeviceEvents e;
    e.state = [] { return psReady; };
    e.key = [&](std::int32_t key) { seen.push_back("key " + std::string(1, char(key))); };
    e.plugged = [&](bool plugged, int in, int out) {
        seen.push_back("plugged " + std::to_string(plugged) + " " + std::to_string(in) + " " +
                       std::to_string(out));
    };
    e.mixerChanged = [&] { seen.push_back("mixer"); };
    TDeviceHub::Settings s;
    s.loop = &loop;
    s.target = target;
    s.makeMixer = [] {
        std::vector<TFakeMixer::Mixer> mixers(1);
        return std::make_unique<TFakeMixer>(mixers);
    };
    {
        TDeviceHub hub(s, e);
        auto msg = [&](platform::MessageId id, platform::WParam w, platform::LParam l) {
            platform::Message m;
            m.target = target;
            m.id = id;
            m.wParam = w;
            m.lParam = l;
            return hub.HandleMessage(m);
        };
        // Not started: no key mapper, so keys pass as they come.
        EXPECT_TRUE(msg(PHONE_MSG_KEY, '7', 0));
        EXPECT_TRUE(msg(PHONE_MSG_ARRIVAL, 1, ArrivalDevices(3, -1)));
        EXPECT_TRUE(msg(PHONE_MSG_ARRIVAL, 0, 0));
        // The controller's own clock and messages stay the controller's.
        EXPECT_FALSE(msg(platform::kMsgTimer, 1, 0));
        EXPECT_FALSE(msg(0xA7E5, 2, 0));
        EXPECT_EQ(seen, (std::vector<std::string>{"key 7", "plugged 1 3 -1", "plugged 0 0 0"}));
        // No device attached: a call keeps the sound devices it was given.
        std::int32_t record = 4, playback = 5;
        hub.CallDevices(record, playback);
        EXPECT_EQ(record, 4);
        EXPECT_EQ(playback, 5);
        EXPECT_FALSE(hub.GatewayOpened());
        hub.CallIdle();  // nothing attached: nothing to tell
    }
    platform::DestroyMessageTarget(target);
}

// A hub on its own loop (and clock) whose USB phone library reports these ids.
class HubWithUsbPhone {
public:
    HubWithUsbPhone(int vendor, int product) {
        vendor_ = vendor;
        product_ = product;
        loop.SetClock(clock);
        target_ = platform::CreateMessageTarget([](const platform::Message&) { return 0; }, &loop);
        DeviceEvents e;
        e.state = [] { return psIncoming; };
        e.plugged = [](bool, int, int) {};
        TDeviceHub::Settings s;
        s.loop = &loop;
        s.target = target_;
        s.makeMixer = [] {
            return std::make_unique<TFakeMixer>(std::vector<TFakeMixer::Mixer>(1));
        };
        s.pelkomora.DeviceId = [](int* v, int* p) {
            *v = vendor_;
            *p = product_;
            return 1;
        };
        hub = std::make_unique<TDeviceHub>(s, e);
    }
    ~HubWithUsbPhone() {
        hub.reset();
        platform::DestroyMessageTarget(target_);
    }
    // The USB phone arrives (true) or leaves.
    bool Arrival(bool plugged) {
        platform::Message m;
        m.target = target_;
        m.id = PHONE_MSG_ARRIVAL;
        m.wParam = plugged ? 1 : 0;
        return hub->HandleMessage(m);
    }

    platform::MessageLoop loop;
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::unique_ptr<TDeviceHub> hub;

private:
    static inline int vendor_ = 0;
    static inline int product_ = 0;
    platform::Handle target_ = platform::kNoTarget;
};

// The handset with the hang-up quirk is known by its ids while it is attached.
TEST(DeviceHub, KnowsTheHandsetThatHangsUpBeforeItsPickup) {
    struct Case {
        int vendor, product;
        bool quirk;
    };
    for (const Case c : {Case{0x0D8C, 0x0008, true}, Case{0x0D8C, 0x000F, true},
                         Case{0x0D8C, 0x0010, false}, Case{0x0D8D, 0x000C, false}}) {
        HubWithUsbPhone rig(c.vendor, c.product);
        TDeviceHub& hub = *rig.hub;
        EXPECT_FALSE(hub.HangupBeforePickup());
        EXPECT_TRUE(rig.Arrival(true));
        EXPECT_EQ(hub.HangupBeforePickup(), c.quirk) << c.vendor << " " << c.product;
        EXPECT_TRUE(rig.Arrival(false));
        EXPECT_FALSE(hub.HangupBeforePickup());
    }
}

// That handset's hang-up while a call rings is held back, and a pick-up within
// 300 ms of it is its echo, timed on the loop's clock; any other phone's keys
// are never held back.
TEST(DeviceHub, TimesTheQuirkHandsetsHangupOnTheLoopClock) {
    for (const bool quirk : {true, false}) {
        HubWithUsbPhone rig(quirk ? 0x0D8C : 0x0D8D, 0x000C);
        TDeviceHub& hub = *rig.hub;
        EXPECT_TRUE(rig.Arrival(true));
        EXPECT_FALSE(hub.PickupIsEcho()) << "no hang-up yet";
        EXPECT_FALSE(hub.HoldBackHangup(false)) << "no call rings: a real hang-up";
        EXPECT_FALSE(hub.PickupIsEcho());
        EXPECT_EQ(hub.HoldBackHangup(true), quirk);
        rig.clock->Advance(std::chrono::milliseconds(299));
        EXPECT_EQ(hub.PickupIsEcho(), quirk);
        rig.clock->Advance(std::chrono::milliseconds(1));
        EXPECT_FALSE(hub.PickupIsEcho()) << "300 ms on: the user's own pick-up";
        // The second ringing call is timed afresh.
        EXPECT_EQ(hub.HoldBackHangup(true), quirk);
        rig.clock->Advance(std::chrono::milliseconds(100));
        EXPECT_EQ(hub.PickupIsEcho(), quirk);
    }
}

}  // namespace
}  // namespace ombrix
