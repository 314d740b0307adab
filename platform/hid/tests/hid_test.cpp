/*
 * Tests the descriptor parser, device matching in OpenDevice, report delivery and unplug through
 * the simulator, device-change listeners, udev event decoding, and starting and stopping the
 * system watch. Simulator tests go through HidSimTest, which switches the process backend to the
 * simulator. Since the simulator is process-wide, HidSimTest also unplugs every device it plugged
 * when each test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../udev_event.h"
#include "platform/hid/hid.h"
#include "platform/hid/simulator.h"
#include "testsupport/WaitFor.h"

using namespace platform::hid;
using namespace std::chrono_literals;

namespace {

class HidSimTest : public ::testing::Test {
protected:
    void SetUp() override { SetBackend(DeviceSimulatorBackend()); }
    void TearDown() override {
        // Unplugged without notifying. Unplug ignores a device that a test has already unplugged.
        for (auto& d : plugged_) DeviceSimulator().Unplug(d, false);
        // Null returns the backend to the environment-based choice for later tests.
        SetBackend(nullptr);
    }
    std::shared_ptr<SimulatedDevice> Plug(uint16_t vid, uint16_t pid, uint16_t version = 1) {
        // Every device gets an input report length of 3 and is plugged without telling listeners.
        auto d = DeviceSimulator().Plug(vid, pid, version, 3, false);
        plugged_.push_back(d);
        return d;
    }
    std::vector<std::shared_ptr<SimulatedDevice>> plugged_;
};

TEST(ReportDescriptor, SizesOfNumberedAndUnnumberedReports) {
    // Telephony page, one input byte of hook bits, one output byte: no report ids.
    const uint8_t plain[] = {0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x01,
                             0x81, 0x02, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0xC0};
    ReportLayout a = ParseReportDescriptor(plain);
    EXPECT_FALSE(a.numbered);
    EXPECT_EQ(a.inputBytes, 1u);

    // Report 1: 3 bits + 5 bits padding; report 2: 4 bytes (push/pop around it).
    const uint8_t numbered[] = {0x85, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x05,
                                0x95, 0x01, 0x81, 0x01, 0xA4, 0x85, 0x02, 0x75, 0x08, 0x95,
                                0x04, 0x81, 0x02, 0xB4, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02};
    ReportLayout b = ParseReportDescriptor(numbered);
    EXPECT_TRUE(b.numbered);
    EXPECT_EQ(b.inputBytes, 4u);  // report 1 has 1 + 1 bytes, report 2 has 4

    // Cut in the middle of an item, or huge counts: no overrun, no overflow.
    const uint8_t cut[] = {0x75, 0x08, 0x97, 0xFF};
    // The walk stops at the item that is cut short, so nothing past it is counted.
    EXPECT_EQ(ParseReportDescriptor(cut).inputBytes, 0u);
    const uint8_t huge[] = {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02};
    // Each factor is clamped to 0xFFFF before multiplying, and the test expects a positive size.
    EXPECT_GT(ParseReportDescriptor(huge).inputBytes, 0u);
}

TEST_F(HidSimTest, OpenDeviceMatchesIdsAndSkipsDevicesHeldElsewhere) {
    auto other = Plug(0x1111, 0x2222);
    auto held = Plug(0x0505, 0x0A00, 7);
    auto free = Plug(0x0505, 0x0A00, 9);
    // The held device comes before the free one in plug order, so OpenDevice must skip its failed
    // open to reach the free one.
    held->SetOpenable(false);

    auto d = OpenDevice(0x0505, 0x0A00);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Info().path, free->Info().path);
    EXPECT_EQ(d->Info().version, 9);
    EXPECT_FALSE(OpenDevice(0x0505, 0x0A00, 7));  // the only version-7 device is held
    EXPECT_TRUE(OpenDevice(0, 0x2222));           // 0 matches any vendor
    EXPECT_FALSE(OpenDevice(0x0505, 0x0B00));
}

TEST_F(HidSimTest, OnlyTheFirst33InterfacesAreLookedAt) {
    // These fill all 33 places the search looks at, so the next plug is the 34th and is never
    // considered.
    for (int i = 0; i < 33; ++i) Plug(0x1000, static_cast<uint16_t>(i));
    Plug(0x0D8C, 0x000E);
    EXPECT_FALSE(OpenDevice(0x0D8C, 0x000E));
    EXPECT_TRUE(OpenDevice(0x1000, 32));
}

TEST_F(HidSimTest, ReportsArriveInOrderAndUnplugFailsTheRead) {
    auto dev = Plug(0x0505, 0x0A00);
    auto handle = OpenDevice(0x0505, 0x0A00);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->InputReportLength(), 3u);
    EXPECT_EQ(dev->OpenCount(), 1);

    uint8_t buf[3] = {};
    // With an empty queue the read waits out the 1 ms timeout and returns 0.
    EXPECT_EQ(handle->ReadReport(buf, 1ms), 0);  // nothing yet
    const uint8_t up[] = {0, 0, 0};
    const uint8_t down[] = {0, 2, 0};
    dev->PushReport(up);
    dev->PushReport(down);
    ASSERT_EQ(handle->ReadReport(buf, 1s), 3);
    EXPECT_EQ(buf[1], 0);
    ASSERT_EQ(handle->ReadReport(buf, 1s), 3);
    EXPECT_EQ(buf[1], 2);

    // A reader blocked in a read wakes up with a failure when the device goes.
    std::atomic<int> result{1};
    const auto before = ombrix::testsupport::ThreadIds();
    std::thread reader([&] { result = handle->ReadReport(buf, 30s); });
    EXPECT_TRUE(ombrix::testsupport::Settled(before));  // the reader waits
    DeviceSimulator().Unplug(dev, false);
    // Already unplugged, so TearDown has nothing left to unplug.
    plugged_.clear();
    reader.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_FALSE(OpenDevice(0x0505, 0x0A00));
}

TEST_F(HidSimTest, ListenersHearPlugAndUnplugUntilRemoved) {
    std::vector<platform::WParam> seen;
    const int id =
        AddDeviceChangeListener([&](platform::WParam w, platform::LParam) { seen.push_back(w); });
    auto dev = DeviceSimulator().Plug(0x0505, 0x0A00, 1, 3, true);
    // Both notifications run synchronously on this thread, so seen is complete before the check.
    DeviceSimulator().Unplug(dev, true);
    RemoveDeviceChangeListener(id);
    // Sent after the removal, so the listener must not record it.
    NotifyDeviceChange(kDeviceArrival, 0);
    EXPECT_EQ(seen, (std::vector<platform::WParam>{kDeviceArrival, kDeviceRemoveComplete}));
}

// A stand-in for libudev's device: the action text lives inside it, as it does
// in libudev, so reading it after the release shows up under ASan.
struct FakeDevice {
    std::string action;
    bool onUsb;
};
int g_released = 0;

const UdevCalls kFakeCalls{
    [](udev_device* d) -> const char* {
        auto* f = reinterpret_cast<FakeDevice*>(d);
        return f->action == "<none>" ? nullptr : f->action.c_str();
    },
    [](udev_device* d) { return reinterpret_cast<FakeDevice*>(d)->onUsb ? d : nullptr; },
    [](udev_device* d) -> udev_device* {
        // Counts releases so that each case can check the device was released exactly once.
        ++g_released;
        delete reinterpret_cast<FakeDevice*>(d);
        return nullptr;
    },
};

TEST(UdevEvent, DecodesUsbAddAndRemoveAndReleasesTheDevice) {
    struct Case {
        const char* action;
        bool onUsb;
        platform::WParam change;
    } cases[] = {
        {"add", true, kDeviceArrival}, {"remove", true, kDeviceRemoveComplete},
        {"change", true, 0},           {"add", false, 0},
        {"remove", false, 0},          {"<none>", true, 0},
    };
    for (const Case& c : cases) {
        g_released = 0;
        auto* device = new FakeDevice{c.action, c.onUsb};
        EXPECT_EQ(TakeDeviceEvent(kFakeCalls, reinterpret_cast<udev_device*>(device)), c.change)
            << c.action << " usb=" << c.onUsb;
        // The device is released once even when the event decodes to no change.
        EXPECT_EQ(g_released, 1) << c.action;
    }
}

TEST(SystemDeviceWatch, StartsAndStopsCleanlyWithOrWithoutUdev) {
    // Containers may have no udev; either way nothing hangs or leaks.
    SystemDeviceWatch a;
    {
        SystemDeviceWatch b;
        // Both objects share the one process watcher, so they report the same state. It stops only
        // when a goes too.
        EXPECT_EQ(a.Active(), b.Active());
    }
}

}  // namespace
