/*
 * Drives the phone whose hook switch arrives as HID reports while its keypad's touch tones are
 * found in its sound input. A device-change message on its window compares IsPresent with Present.
 * On a change it starts or stops serving and reports the new presence to PhoneList. Serving runs
 * two threads: ReaderThread reads HID reports and sets OffHook, and a CRecordSound posts digit
 * messages back to this window.
 */
#include "mama_call.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "phone_list.h"
#include "platform/hid/hid.h"

namespace pelkomora {

MamaCall::~MamaCall() {
    StopServing();
}

platform::LResult MamaCall::WindowProc(const platform::Message& msg) {
    if (msg.id == CRecordSound::kMsgDigit) {
        const char c = static_cast<char>(msg.wParam);
        // A digit is forwarded only while OffHook is 1, so keys pressed on hook are dropped; any
        // character other than 0-9, '#' or '*' is ignored.
        const bool key = c == '#' || c == '*' || (c >= '0' && c <= '9');
        if (OffHook.load() == 1 && key) PhoneList::Instance().PostPhoneKey(this, c);
    } else if (msg.id == kMsgDeviceChange) {
        const int present = IsPresent();
        // Only a change of presence acts, so repeated device-change messages for other devices
        // leave serving alone.
        if (present != Present) {
            Present = present;
            if (Present) {
                StartServing();
            } else {
                StopServing();
            }
            PhoneList::Instance().ReportPhonePresence(this, Present);
        }
    }
    return 0;
}

void MamaCall::OnDestroy() {
    CPhoneWnd::OnDestroy();
    if (Present == 1) StopServing();
    // Nothing is served any more; a new window starts by looking again.
    Present = 0;
}

void MamaCall::StartServing() {
    StopServing();  // never two readers on one phone
    ReaderRun = 1;
    reader_ = std::thread([this] { ReaderThread(); });
    if (!Recorder) {
        try {
            Recorder = std::make_unique<CRecordSound>(hwnd(), GetWaveInID());
        } catch (const std::system_error&) {
            // The hook switch still works; no digits come.
            ShowMessageBox("Can't Create Thread for DTMF detecting");
            return;
        }
    }
    // A recorder kept from an earlier start is started again; a new one waits on its thread for
    // this command.
    Recorder->Post(CRecordSound::kMsgStart);
}

void MamaCall::StopServing() {
    // Clearing ReaderRun lets the reader's next 100 ms timeout end its loop, so the join returns
    // within about one read.
    ReaderRun = 0;
    if (reader_.joinable()) reader_.join();
    if (Recorder) {
        // Stop ends a blocked read, then Join posts end and waits, so the recorder is destroyed
        // only after its thread has returned.
        Recorder->Post(CRecordSound::kMsgStop);
        Recorder->Join();
        Recorder.reset();
    }
}

void MamaCall::ReaderThread() {
    auto device = platform::hid::OpenDevice(static_cast<uint16_t>(VendorId),
                                            static_cast<uint16_t>(ProductId));
    if (!device) return;
    std::vector<uint8_t> report(device->InputReportLength());
    // Reads wake up now and then, so a stop takes effect without a next report.
    while (ReaderRun.load()) {
        const int n = device->ReadReport(report, std::chrono::milliseconds(100));
        if (n < 0) return;  // unplugged
        if (n > 0) OnHidReport(report.data(), n);
    }
}

int MamaCall::OnHidReport(const uint8_t* report, int length) {
    // Reports shorter than two bytes return 0, and a first byte other than 0 is accepted but
    // ignored. In other reports a second byte of 0 means off hook ('P') and 2 means on hook ('Q');
    // other values change nothing.
    if (length < 2) return 0;
    if (report[0] != 0) return 1;
    if (report[1] == 0) {
        OffHook = 1;
        PhoneList::Instance().PostPhoneKey(this, 'P');
    } else if (report[1] == 2) {
        OffHook = 0;
        PhoneList::Instance().PostPhoneKey(this, 'Q');
    }
    return 1;
}

}  // namespace pelkomora
