/*
 * Turns libudev events into device-change notifications on one background thread, which every live
 * SystemDeviceWatch shares. The first watch creates and starts a UdevWatcher. That watcher polls a
 * monitor filtered to the hidraw and sound subsystems, together with an eventfd. USB add and
 * remove events decoded by TakeDeviceEvent go to NotifyDeviceChange. The last watch to go signals
 * the eventfd and joins the thread.
 */
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/hid/hid.h"
#include "udev_event.h"

namespace platform::hid {

namespace {

const UdevCalls kSystemCalls{
    udev_device_get_action,
    [](udev_device* device) {
        return udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    },
    udev_device_unref,
};

// One watcher thread for the process, kept while any watch object lives.
class UdevWatcher {
public:
    bool Start() {
        udev_ = udev_new();
        if (!udev_) return false;
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        // Each failure releases whatever was already made and returns false, which leaves the
        // watch inactive.
        if (!monitor_) return Fail();
        for (const char* subsystem : {"hidraw", "sound"}) {
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, subsystem, nullptr);
        }
        if (udev_monitor_enable_receiving(monitor_) < 0) return Fail();
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return Fail();
        thread_ = std::thread([this] { Loop(); });
        return true;
    }

    ~UdevWatcher() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            ssize_t ignored = write(wake_, &one, sizeof(one));
            (void)ignored;
            thread_.join();
        }
        // Released only after the join, because the loop thread reads the monitor until it
        // returns. After a failed Start these fields are already cleared.
        Fail();
    }

private:
    bool Fail() {
        if (wake_ >= 0) close(wake_);
        wake_ = -1;
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        if (udev_) udev_unref(udev_);
        udev_ = nullptr;
        return false;
    }

    void Loop() {
        pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) continue;
            // The wake descriptor is checked first, so shutdown wins over a pending device event.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (!device) continue;
            const WParam change = TakeDeviceEvent(kSystemCalls, device);
            if (change != 0) NotifyDeviceChange(change, 0);
        }
    }

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int wake_ = -1;
    std::thread thread_;
};

std::mutex g_watchMutex;
int g_watchCount = 0;
std::unique_ptr<UdevWatcher> g_watcher;
bool g_watchActive = false;

}  // namespace

SystemDeviceWatch::SystemDeviceWatch() {
    std::lock_guard lock(g_watchMutex);
    if (g_watchCount++ == 0) {
        g_watcher = std::make_unique<UdevWatcher>();
        // A failed start still counts as a watch, and the watcher is kept until the count returns
        // to 0.
        g_watchActive = g_watcher->Start();
    }
}

SystemDeviceWatch::~SystemDeviceWatch() {
    std::lock_guard lock(g_watchMutex);
    if (--g_watchCount == 0) {
        // This joins the thread while g_watchMutex is held. The loop never takes that mutex, so
        // the join cannot wait on it.
        g_watcher.reset();
        g_watchActive = false;
    }
}

bool SystemDeviceWatch::Active() const {
    std::lock_guard lock(g_watchMutex);
    return g_watchActive;
}

}  // namespace platform::hid
