/*
 * Drives the cordless base through its device library from one message target. Device-change
 * notifications are posted there from the system's watcher thread, and on them Detect opens or
 * closes the base. The library's event message makes ReadEvent turn the bytes it reads into the
 * On... callbacks. loaded_ is true only when all six library functions resolved, and opened_
 * becomes true only after a successful open, so every device call is gated by them.
 */
#include "cordless/WirelessPhone.h"

#include <cstring>

#include "platform/hid/hid.h"
#include "tones/WaveUtils.h"

namespace ombrix {

namespace {

// Default clock for the caller display, using the thread-safe localtime_r.
std::tm Now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

// An empty localTime falls back to Now. The message target is created even when the library failed
// to load; Detect then ignores device changes.
TWirelessPhone::TWirelessPhone(jx::TLogMethod log, std::string libraryName,
                               platform::MessageLoop* loop, std::function<std::tm()> localTime)
    : jx::TJxObject(std::move(log)),
      libraryName_(std::move(libraryName)),
      localTime_(localTime ? std::move(localTime) : std::function<std::tm()>(Now)) {
    std::string error;
    if (library_.OpenFromProgramFolder(libraryName_, &error)) {
        api_.init = library_.Function<WirelessPhone_InitDevice>("InitDevice");
        api_.open = library_.Function<WirelessPhone_OpenUsbDevice>("OpenUsbDevice");
        api_.close = library_.Function<WirelessPhone_CloseUsbDevice>("CloseUsbDevice");
        api_.detect = library_.Function<WirelessPhone_DetectDevice>("DetectDevice");
        api_.read = library_.Function<WirelessPhone_ReadData>("ReadData");
        api_.write = library_.Function<WirelessPhone_WriteData>("WriteData");
        loaded_ = api_.init && api_.open && api_.close && api_.detect && api_.read && api_.write;
        if (!loaded_) error = "a function is missing";
    }
    if (!loaded_) {
        LogFmt(jx::LOG_ERROR,
               "Device library " + libraryName_ + " not usable, no cordless phone: " + error);
        // Closing the library and clearing api_ leaves no pointer into it; loaded_ stays false, so
        // nothing later reaches api_.
        library_.Close();
        api_ = {};
    }
    window_ = platform::CreateMessageTarget(
        [this](const platform::Message& m) { return WindowProc(m); }, loop);
    const platform::Handle window = window_;
    // Device changes come from the system's watcher thread: only post.
    deviceListener_ =
        platform::hid::AddDeviceChangeListener([window](platform::WParam w, platform::LParam l) {
            platform::PostMessage(window, platform::hid::kMsgDeviceChange, w, l);
        });
}

// The listener is removed first, so nothing is posted to the target, which is destroyed last.
TWirelessPhone::~TWirelessPhone() {
    platform::hid::RemoveDeviceChangeListener(deviceListener_);
    Close();
    platform::DestroyMessageTarget(window_);
}

// Only wParam 5 with lParam bit 0 clear leads to a read; other device messages leave their data
// unread.
platform::LResult TWirelessPhone::WindowProc(const platform::Message& m) {
    if (m.id == platform::hid::kMsgDeviceChange) {
        Detect();
    } else if (m.id == kDeviceMsgEvent && m.wParam == 5 && (m.lParam & 1) == 0) {
        ReadEvent();
    }
    return 0;
}

void TWirelessPhone::SetActive(bool active) {
    if (active == opened_) return;
    if (active) {
        Open();
    } else {
        Close();
    }
}

void TWirelessPhone::Detect() {
    if (!loaded_) return;
    // Nonzero means a base is present, so it is opened if closed; zero closes an open one.
    // Repeated notifications in the same state change nothing.
    const int n = api_.detect();
    if (n != 0 && !opened_) {
        Open();
    } else if (n == 0 && opened_) {
        Close();
    }
}

void TWirelessPhone::Open() {
    LogFmt(jx::LOG_INFO, "Open ...");
    if (opened_) {
        LogFmt(jx::LOG_INFO, "Open exit, WirelessPhone already Open.");
        return;
    }
    if (loaded_) {
        api_.init("NUV", 0x324, 5);
        // The library is given this object's target and kDeviceMsgEvent, the message WindowProc
        // watches for events.
        opened_ = api_.open(window_, kDeviceMsgEvent) != 0;
    }
    if (!opened_) {
        LogFmt(jx::LOG_INFO, "Open fail.");
        return;
    }
    if (OnOpen) OnOpen(*this);
    LogFmt(jx::LOG_INFO, "Open success.");
}

void TWirelessPhone::Close() {
    LogFmt(jx::LOG_INFO, "Close ...");
    if (!opened_) {
        LogFmt(jx::LOG_INFO, "Close exit, WirelessPhone not Open.");
        return;
    }
    api_.close();
    // Cleared before OnClose, so a handler sees the phone closed and a nested Close returns at
    // once.
    opened_ = false;
    LogFmt(jx::LOG_INFO, "Close success.");
    if (OnClose) OnClose(*this);
}

void TWirelessPhone::ReadEvent() {
    if (!opened_) return;
    // Bytes past what this read returns are zero, not left over from an earlier event.
    std::memset(readBuffer_, 0, sizeof readBuffer_);
    const int got = api_.read(readBuffer_, int(sizeof readBuffer_));
    if (got < 3) {
        LogFmt(jx::LOG_WARN, "Short event (" + std::to_string(got) + " bytes) dropped.");
        return;
    }
    switch (readBuffer_[2]) {
        case 1:
            if (OnPickup) OnPickup(*this);
            break;
        case 2:
            if (OnHangup) OnHangup(*this);
            break;
        case 3: {
            if (got < 4) {
                LogFmt(jx::LOG_WARN, "Short key event dropped.");
                break;
            }
            const std::uint8_t k = readBuffer_[3];
            char key = 0;
            // 0-9 map to their digits, 10 to '*' and 11 to '#'. For example, {0,0,3,10} gives
            // OnKey '*', while 12 leaves key at 0 and is logged.
            if (k <= 9) {
                key = char('0' + k);
            } else if (k == 10) {
                key = '*';
            } else if (k == 11) {
                key = '#';
            }
            if (key == 0) {
                LogFmt(jx::LOG_WARN,
                       "Key event with unknown key number " + std::to_string(k) + " dropped.");
            } else if (OnKey) {
                OnKey(*this, key);
            }
            break;
        }
        case 4:
            if (OnTalk) OnTalk(*this);
            break;
        // Accepted and ignored without a log line.
        case 5:
        case 6:
            break;
        default:
            LogFmt(jx::LOG_WARN,
                   "Event of unknown type " + std::to_string(readBuffer_[2]) + " dropped.");
            break;
    }
}

void TWirelessPhone::Write(const std::vector<std::uint8_t>& packet) {
    if (!opened_) return;
    // The buffer is zero-filled to kPacketSize, but only the packet's own length, capped at
    // kPacketSize, is passed to write.
    std::uint8_t buffer[kPacketSize] = {};
    std::memcpy(buffer, packet.data(), std::min(packet.size(), kPacketSize));
    api_.write(buffer, int(std::min(packet.size(), kPacketSize)));
}

std::vector<std::uint8_t> TWirelessPhone::CallerDisplayPacket(const std::string& name,
                                                              const std::string& number,
                                                              const std::tm& when) {
    // The number keeps up to kMaxCallerChars digits and the name gets the rest. Example: a 40-char
    // name and a 30-digit number give m = 30 and n = 26, so the size is 26 + 30 + 9 = 65 =
    // kPacketSize.
    const std::size_t m = std::min(number.size(), kMaxCallerChars);
    const std::size_t n = std::min(name.size(), kMaxCallerChars - m);
    std::vector<std::uint8_t> p;
    p.reserve(n + m + 9);
    // Byte 0 is the packet's total size: nine fixed bytes plus n + m. Each length byte counts
    // itself, hence n + 1 and m + 1.
    p.push_back(std::uint8_t(n + m + 9));
    p.push_back(0x15);
    p.push_back(0x15);
    p.push_back(std::uint8_t(n + 1));
    p.insert(p.end(), name.begin(), name.begin() + std::ptrdiff_t(n));
    p.push_back(std::uint8_t(m + 1));
    for (std::size_t i = 0; i < m; ++i) {
        const char c = number[i];
        // Digits go as their values, not as ASCII; anything else becomes 0, so "1*#" gives 1, 0,
        // 0.
        p.push_back(c >= '0' && c <= '9' ? std::uint8_t(c - '0') : 0);
    }
    // tm_mon is 0-based, so March goes out as 3.
    p.push_back(std::uint8_t(when.tm_mon + 1));
    p.push_back(std::uint8_t(when.tm_mday));
    p.push_back(std::uint8_t(when.tm_hour));
    p.push_back(std::uint8_t(when.tm_min));
    return p;
}

void TWirelessPhone::ShowCallerId(const std::string& name, const std::string& number) {
    // Sent just before the caller-display packet.
    Write({3, 0x15, 0x11});
    Write(CallerDisplayPacket(name, number, localTime_()));
}

void TWirelessPhone::SetIdle() {
    Write({3, 0x15, 0x12});
}

int TWirelessPhone::FindWaveInDevice() const {
    int n = ombrix::FindWaveInDevice(-1, -1, "USB Audio", false);
    // Tried only when the first search returns a negative index; that result is then returned
    // unchanged.
    if (n < 0) n = ombrix::FindWaveInDevice(1, 101, "USB Audio", false);
    return n;
}

int TWirelessPhone::FindWaveOutDevice() const {
    int n = ombrix::FindWaveOutDevice(-1, -1, "USB Audio", false);
    if (n < 0) n = ombrix::FindWaveOutDevice(1, 100, "USB Audio", false);
    return n;
}

}  // namespace ombrix
