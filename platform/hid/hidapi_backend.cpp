/*
 * Implements the system backend on hidapi. Enumerate lists every HID interface hidapi reports.
 * Open opens one by path, then reads its report descriptor from sysfs and sizes its reports with
 * ParseReportDescriptor. The resulting HidapiDevice owns the hidapi handle, closes it when
 * destroyed, and returns reports that each start with a report id byte. When hid_init fails, the
 * backend lists nothing and opens nothing.
 */
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/hid/hid.h"

namespace platform::hid {

namespace {

std::mutex g_hidapiMutex;  // enumeration and open are not safe to run concurrently

// /dev/hidrawN -> its report descriptor in sysfs.
std::vector<uint8_t> ReadDescriptor(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string node = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only hidraw nodes have a descriptor there. Any other path, or a file that cannot be read,
    // yields an empty vector.
    if (node.rfind("hidraw", 0) != 0) return {};
    std::ifstream in("/sys/class/hidraw/" + node + "/device/report_descriptor", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HidapiDevice final : public Device {
public:
    HidapiDevice(hid_device* handle, DeviceInfo info, ReportLayout layout)
        : handle_(handle), info_(std::move(info)), layout_(layout) {}
    ~HidapiDevice() override { hid_close(handle_); }

    int ReadReport(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) override {
        if (buffer.empty()) return 0;
        // hidraw leaves out the id byte of unnumbered reports; put a 0 in front.
        const size_t skip = layout_.numbered ? 0 : 1;
        // A one-byte buffer leaves no room after the id byte, so nothing is read.
        if (buffer.size() <= skip) return 0;
        const int n = hid_read_timeout(handle_, buffer.data() + skip, buffer.size() - skip,
                                       static_cast<int>(timeout.count()));
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (skip) buffer[0] = 0;
        return n + static_cast<int>(skip);
    }
    // The id byte is added back, so the 64-byte fallback layout gives 65.
    size_t InputReportLength() const override { return layout_.inputBytes + 1; }
    const DeviceInfo& Info() const override { return info_; }

private:
    hid_device* handle_;
    DeviceInfo info_;
    ReportLayout layout_;
};

class HidapiBackend final : public Backend {
public:
    HidapiBackend() { ok_ = hid_init() == 0; }
    ~HidapiBackend() override {
        if (ok_) hid_exit();
    }

    std::vector<DeviceInfo> Enumerate() override {
        std::vector<DeviceInfo> out;
        if (!ok_) return out;
        std::lock_guard lock(g_hidapiMutex);
        hid_device_info* list = hid_enumerate(0, 0);
        for (hid_device_info* d = list; d; d = d->next) {
            // A null path becomes an empty string, and the release number is reported as the
            // version.
            out.push_back({d->path ? d->path : "", d->vendor_id, d->product_id, d->release_number});
        }
        hid_free_enumeration(list);
        return out;
    }

    std::unique_ptr<Device> Open(const DeviceInfo& info) override {
        if (!ok_) return nullptr;
        std::lock_guard lock(g_hidapiMutex);
        hid_device* handle = hid_open_path(info.path.c_str());
        if (!handle) return nullptr;
        const std::vector<uint8_t> descriptor = ReadDescriptor(info.path);
        ReportLayout layout = ParseReportDescriptor(descriptor);
        if (layout.inputBytes == 0)
            layout.inputBytes = 64;  // descriptor unreadable: one USB packet
        return std::make_unique<HidapiDevice>(handle, info, layout);
    }

private:
    bool ok_ = false;
};

}  // namespace

std::shared_ptr<Backend> MakeHidapiBackend() {
    return std::make_shared<HidapiBackend>();
}

}  // namespace platform::hid
