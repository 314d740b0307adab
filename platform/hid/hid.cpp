/*
 * Holds the process-wide HID backend and the registry of device-change listeners. CurrentBackend
 * chooses a backend lazily on first use from the OMBRIX_HID environment variable, and SetBackend
 * replaces it. OpenDevice enumerates and opens through whichever backend is current. Listeners sit
 * in a map keyed by id, behind their own mutex, and NotifyDeviceChange calls them synchronously.
 */
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/hid/hid.h"
#include "platform/hid/simulator.h"

namespace platform::hid {

Device::~Device() = default;
Backend::~Backend() = default;

namespace {

std::mutex g_backendMutex;
std::shared_ptr<Backend> g_backend;

std::shared_ptr<Backend> DefaultBackend() {
    const char* choice = std::getenv("OMBRIX_HID");
    if (choice && std::string_view(choice) == "sim") return DeviceSimulatorBackend();
    // Created once and kept, so every fallback to hidapi reuses one initialised backend.
    static const std::shared_ptr<Backend> hidapi = MakeHidapiBackend();
    return hidapi;
}

struct Listeners {
    std::mutex mutex;
    std::map<int, DeviceChangeListener> byId;
    int nextId = 1;
};

Listeners& GetListeners() {
    static Listeners listeners;
    return listeners;
}

}  // namespace

std::shared_ptr<Backend> CurrentBackend() {
    std::lock_guard lock(g_backendMutex);
    // After SetBackend(nullptr) the choice is made again here, so the environment variable is read
    // anew.
    if (!g_backend) g_backend = DefaultBackend();
    return g_backend;
}

void SetBackend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(g_backendMutex);
    g_backend = std::move(backend);
}

std::unique_ptr<Device> OpenDevice(uint16_t vendorId, uint16_t productId, uint16_t version) {
    // The local copy keeps the backend alive for this call even if SetBackend replaces it
    // meanwhile.
    const std::shared_ptr<Backend> backend = CurrentBackend();
    const std::vector<DeviceInfo> devices = backend->Enumerate();
    // Only the first 33 interfaces are looked at, as the phone drivers expect.
    const size_t limit = std::min<size_t>(devices.size(), 33);
    for (size_t i = 0; i < limit; ++i) {
        const DeviceInfo& info = devices[i];
        if ((vendorId != 0 && vendorId != info.vendorId) ||
            (productId != 0 && productId != info.productId) ||
            (version != 0 && version != info.version)) {
            continue;
        }
        // A device that matches but will not open is skipped, and the next match is tried.
        if (auto device = backend->Open(info)) return device;
    }
    return nullptr;
}

int AddDeviceChangeListener(DeviceChangeListener listener) {
    Listeners& l = GetListeners();
    std::lock_guard lock(l.mutex);
    // Ids start at 1 and only grow, so a removed id is not handed out again.
    const int id = l.nextId++;
    l.byId.emplace(id, std::move(listener));
    return id;
}

void RemoveDeviceChangeListener(int id) {
    Listeners& l = GetListeners();
    std::lock_guard lock(l.mutex);
    l.byId.erase(id);
}

void NotifyDeviceChange(WParam wParam, LParam lParam) {
    Listeners& l = GetListeners();
    // Held while calling, so a removed listener never runs afterwards; listeners only post.
    std::lock_guard lock(l.mutex);
    // The mutex is not recursive, so a listener must not add or remove listeners from inside this
    // call.
    for (auto& [id, listener] : l.byId) listener(wParam, lParam);
}

}  // namespace platform::hid
