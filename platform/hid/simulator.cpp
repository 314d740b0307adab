/*
 * Implements an in-process device simulator as a backend. SimBackend keeps the plugged SimDevices
 * in plug order. Opening one attaches a new Reader, a report queue owned by the SimHandle, while
 * the SimDevice keeps only a weak pointer to it. PushReport copies a report into every live queue,
 * and Unplug marks the device and its queues gone, waking any blocked reads. The device lock is
 * always taken before a reader lock, and reads take only the reader lock.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/hid/simulator.h"

namespace platform::hid {

SimulatedDevice::~SimulatedDevice() = default;

namespace {

class SimDevice;

// What one open handle sees: its own queue of reports.
struct Reader {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> reports;
    // Set by MarkGone. Once set, a read that finds its queue empty returns -1 instead of waiting
    // out its timeout.
    bool gone = false;
};

class SimDevice final : public SimulatedDevice, public std::enable_shared_from_this<SimDevice> {
public:
    SimDevice(DeviceInfo info, size_t length) : info_(std::move(info)), length_(length) {}

    void PushReport(std::span<const uint8_t> report) override {
        std::lock_guard lock(mutex_);
        // Readers attached after this call never see this report.
        for (auto& weak : readers_) {
            if (auto r = weak.lock()) {
                std::lock_guard rl(r->mutex);
                r->reports.emplace_back(report.begin(), report.end());
                r->cv.notify_all();
            }
        }
    }
    void SetOpenable(bool openable) override {
        std::lock_guard lock(mutex_);
        openable_ = openable;
    }
    const DeviceInfo& Info() const override { return info_; }
    int OpenCount() const override {
        std::lock_guard lock(mutex_);
        int n = 0;
        // A Reader lives exactly as long as the SimHandle that owns it, so this counts open
        // handles.
        for (auto& weak : readers_) n += weak.expired() ? 0 : 1;
        return n;
    }

    std::shared_ptr<Reader> Attach() {
        std::lock_guard lock(mutex_);
        // Refused while marked not openable or after unplug, and SimBackend::Open then returns
        // null.
        if (!openable_ || gone_) return nullptr;
        // Expired entries left by closed handles are pruned here, so the list does not grow with
        // every open.
        std::erase_if(readers_, [](auto& w) { return w.expired(); });
        auto r = std::make_shared<Reader>();
        readers_.push_back(r);
        return r;
    }
    void MarkGone() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        for (auto& weak : readers_) {
            if (auto r = weak.lock()) {
                std::lock_guard rl(r->mutex);
                r->gone = true;
                r->cv.notify_all();
            }
        }
    }
    size_t length() const { return length_; }

private:
    const DeviceInfo info_;
    const size_t length_;
    mutable std::mutex mutex_;
    bool openable_ = true;
    bool gone_ = false;
    std::vector<std::weak_ptr<Reader>> readers_;
};

class SimHandle final : public Device {
public:
    SimHandle(std::shared_ptr<SimDevice> device, std::shared_ptr<Reader> reader)
        : device_(std::move(device)), reader_(std::move(reader)) {}

    int ReadReport(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(reader_->mutex);
        // The predicate also guards against spurious wake-ups. Waiting ends on a queued report, on
        // unplug, or on timeout.
        reader_->cv.wait_for(lock, timeout,
                             [this] { return reader_->gone || !reader_->reports.empty(); });
        // Reports queued before an unplug are still delivered, and -1 comes only once the queue is
        // empty.
        if (!reader_->reports.empty()) {
            std::vector<uint8_t> report = std::move(reader_->reports.front());
            reader_->reports.pop_front();
            // A report longer than the buffer is cut: 5 bytes read into a 3-byte buffer return 3,
            // and the rest is dropped.
            const size_t n = std::min(report.size(), buffer.size());
            std::copy_n(report.begin(), n, buffer.begin());
            return static_cast<int>(n);
        }
        return reader_->gone ? -1 : 0;
    }
    size_t InputReportLength() const override { return device_->length(); }
    const DeviceInfo& Info() const override { return device_->Info(); }

private:
    // Holding the device keeps Info and length valid after Unplug drops it from the backend's
    // list.
    std::shared_ptr<SimDevice> device_;
    std::shared_ptr<Reader> reader_;
};

class SimBackend final : public Simulator {
public:
    std::vector<DeviceInfo> Enumerate() override {
        std::lock_guard lock(mutex_);
        std::vector<DeviceInfo> out;
        for (auto& d : devices_) out.push_back(d->Info());
        return out;
    }

    std::unique_ptr<Device> Open(const DeviceInfo& info) override {
        std::shared_ptr<SimDevice> device;
        {
            std::lock_guard lock(mutex_);
            for (auto& d : devices_) {
                if (d->Info().path == info.path) device = d;
            }
        }
        if (!device) return nullptr;
        auto reader = device->Attach();
        if (!reader) return nullptr;
        return std::make_unique<SimHandle>(device, std::move(reader));
    }

    std::shared_ptr<SimulatedDevice> Plug(uint16_t vendorId, uint16_t productId, uint16_t version,
                                          size_t inputReportLength, bool notify) override {
        std::shared_ptr<SimDevice> device;
        {
            std::lock_guard lock(mutex_);
            // Serial numbers give each plug its own path: the first plug is sim:1 and the next is
            // sim:2.
            DeviceInfo info{"sim:" + std::to_string(++serial_), vendorId, productId, version};
            device = std::make_shared<SimDevice>(std::move(info), inputReportLength);
            devices_.push_back(device);
        }
        // Listeners run after the backend lock is released, so a listener that enumerates does not
        // block on it.
        if (notify) NotifyDeviceChange(kDeviceArrival, 0);
        return device;
    }

    void Unplug(const std::shared_ptr<SimulatedDevice>& device, bool notify) override {
        std::shared_ptr<SimDevice> found;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(devices_.begin(), devices_.end(),
                                   [&](auto& d) { return d.get() == device.get(); });
            if (it == devices_.end()) return;
            found = *it;
            devices_.erase(it);
        }
        found->MarkGone();
        if (notify) NotifyDeviceChange(kDeviceRemoveComplete, 0);
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<SimDevice>> devices_;
    unsigned serial_ = 0;
};

}  // namespace

std::shared_ptr<Backend> DeviceSimulatorBackend() {
    // One simulator exists per process, and its devices outlive any SetBackend change.
    static const std::shared_ptr<SimBackend> sim = std::make_shared<SimBackend>();
    return sim;
}

Simulator& DeviceSimulator() {
    // The cast is valid because the shared object is a SimBackend, which is a Simulator.
    return static_cast<Simulator&>(*DeviceSimulatorBackend());
}

}  // namespace platform::hid
