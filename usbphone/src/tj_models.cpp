/*
 * Builds and runs the per-product handlers for TigerJet devices. CreateTjModel picks a CTjModel
 * subclass from the product id. The caller then calls Open once, then Poll repeatedly, and GetKey
 * after each Poll that returned true. Poll leaves the raw event in State, GetKey turns it into a
 * TjKeyCode, and TjKeyToPhoneKey turns that into the host character. Line-chip models program the
 * chip through InitLineChip, keypad models scan a 4x4 matrix, and the HID handset debounces its
 * hook through counters shared by reference and drives a buzzer thread and a TjDisplay through
 * register 10. Every model holds a reference to the bus, so the bus must outlive it.
 */
#include "tj_models.h"

#include <chrono>
#include <vector>

namespace pelkomora {

namespace {

// InitLineChip writes these in order to indirect registers 0 through 42, so the count must stay 43
// to match its loop.
constexpr uint16_t kIndirectDefaults[43] = {
    0x55C2, 0x51E6, 0x4B85, 0x4937, 0x3333, 0x0202, 0x0202, 0x0198, 0x0198, 0x0611, 0x0202,
    0x00E5, 0x0A1C, 0x6D40, 0x0470, 0x0000, 0x4A80, 0x0830, 0x0000, 0x0000, 0x7EF0, 0x0160,
    0x0000, 0x2000, 0x2000, 0x0000, 0x2000, 0x4000, 0x1000, 0x3600, 0x1000, 0x0200, 0x0550,
    0x2600, 0x1B80, 0x8000, 0x0320, 0x0100, 0x0100, 0x0010, 0x0C00, 0x0C00, 0x1000};

// Programs the line-interface chip; stops at the first write it refuses.
void InitLineChip(const TjBus& bus, bool echoCanceller) {
    // The order is register 67, then the 43 indirect values, then calibration, then the remaining
    // registers. The function returns void, so a refused write silently skips every later step and
    // the caller cannot tell how far it got.
    if (!bus.WriteDirect(67, 0x1E)) return;
    for (int i = 0; i < 43; ++i) {
        if (!bus.WriteIndirect(i, kIndirectDefaults[i])) return;
    }
    // A value of -1 marks a step that only reads the register and discards the result, as done for
    // registers 93 and 96 in the calibration list.
    struct Step {
        int reg;
        int value;  // -1: read only
    };
    static constexpr Step kCalibration[] = {{92, 0xC8}, {97, 0x00}, {93, 0x19}, {14, 0x00},
                                            {93, 0x99}, {93, -1},   {97, 0x00}, {96, 0x78},
                                            {96, -1},   {64, 0x11}};
    for (const Step& s : kCalibration) {
        if (s.value < 0) {
            bus.ReadDirect(s.reg);
        } else if (!bus.WriteDirect(s.reg, static_cast<uint8_t>(s.value))) {
            return;
        }
    }
    if (!bus.WriteIndirect(97, 0)) return;
    // Register 1 gets 0x28 with the echo canceller and 0x2A without it; everything else in the
    // sequence is the same.
    if (!bus.WriteDirect(1, echoCanceller ? 0x28 : 0x2A)) return;
    static constexpr Step kRest[] = {{2, 0},     {3, 0},     {4, 0},  {5, 0},  {8, 0}, {18, 0xFF},
                                     {19, 0xFF}, {20, 0xFF}, {21, 0}, {22, 2}, {23, 1}};
    for (const Step& s : kRest) {
        if (!bus.WriteDirect(s.reg, static_cast<uint8_t>(s.value))) return;
    }
}

// Line-chip key codes as the host sees them; 0 for anything else.
int LineChipKey(int state) {
    // Digits map to characters, so state 7 gives '7'. State 10 is not handled here and gives 0,
    // which is why the Poll methods turn 10 into 0 before this is called.
    if (state >= 0 && state <= 9) return '0' + state;
    switch (state) {
        case 11:
            return kTjKeyStar;
        case 12:
            return kTjKeyHash;
        // 0x100 and 0x101 are the hook events: LineChipModel::Poll builds them from bit 0 of
        // register 68, and PciModel passes them through from the library.
        case 0x100:
            return kTjKeyLineOnHook;
        case 0x101:
            return kTjKeyLineOffHook;
        default:
            return 0;
    }
}

// Phone adapters and gateways with a line-interface chip.
class LineChipModel : public CTjModel {
public:
    // Switch makes Open do nothing. Gateway uses GatewayStart and is never re-opened from Poll.
    // KeyEcho and Gateway echo each key in GetKey.
    enum class Kind { Plain, KeyEcho, Switch, Gateway };
    LineChipModel(const TjBus& bus, Kind kind, bool echoCanceller) : CTjModel(bus), kind_(kind) {
        // This parses as (echoCanceller || Gateway) ? 1 : 0, so a Gateway always gets 1 whatever
        // the argument says.
        EchoCanceller = echoCanceller || kind == Kind::Gateway ? 1 : 0;
    }

    void Open() override {
        if (kind_ == Kind::Switch) return;
        if (kind_ == Kind::Gateway) {
            GatewayStart();
            return;
        }
        bus_.Write(18, 0x00);
        bus_.Write(19, 0x40);
        bus_.Write(0, 0x50);
        bus_.Write(41, 0x20);
        bus_.Write(0, 0x51);
        InitLineChip(bus_, EchoCanceller != 0);
        bus_.WriteDirect(22, 3);
        bus_.SetBit(0x08, true);
        bus_.SetBit(0x10, true);
    }

    // State is reset first so that a GetKey after a failed Poll maps -1 to 0. For non-Gateway
    // kinds, register 8 reading 2 or register 64 reading 0 triggers a full Open, and this check
    // runs again on every poll. For Switch, Open returns at once, so nothing is reprogrammed.
    bool Poll() override {
        State = -1;
        if (kind_ != Kind::Gateway) {
            if (bus_.ReadDirect(8) == 2 || bus_.ReadDirect(64) == 0) Open();
        }
        uint8_t status = 0;
        // If the read of register 18 fails, or its bit 7 is set, the poll ends with no event.
        if (!bus_.Read(18, status) || (status & 0x80) != 0) return false;
        const uint8_t r19 = bus_.ReadDirect(19);
        // Registers 19 and 20 are each written back with the value just read, before their bits
        // are tested. When both report, the hook test on 19 wins over the tone test on 20.
        bus_.WriteDirect(19, r19);
        const uint8_t r20 = bus_.ReadDirect(20);
        bus_.WriteDirect(20, r20);
        if (r19 & 0x03) {
            // For example, register 68 reading 0x03 gives State 0x101, the off-hook key.
            State = 0x100 | (bus_.ReadDirect(68) & 1);
            return true;
        }
        if (r20 & 0x01) {
            const uint8_t tone = bus_.ReadDirect(24);
            if (tone & 0x10) {
                // Bit 4 of register 24 must be set. The low nibble is the key: nibbles 0 and 10
                // both end up as State 0 ('0'), 11 is star, 12 is hash, and 13 to 15 give GetKey
                // 0.
                State = tone & 0x0F;
                if (State == 10) State = 0;
                return true;
            }
        }
        return false;
    }

    int GetKey() override {
        // Registers 32 and 33 are cleared on every call, whatever State holds, including -1.
        bus_.WriteDirect(32, 0);
        bus_.WriteDirect(33, 0);
        if (kind_ == Kind::KeyEcho || kind_ == Kind::Gateway) Echo();
        return LineChipKey(State);
    }

    // Only whether count is zero matters: nonzero writes 0x44 to register 64 and zero writes 0x11.
    // Poll re-opens the chip only when register 64 reads 0.
    void Ring(int count) override { bus_.WriteDirect(64, count != 0 ? 0x44 : 0x11); }
    bool ArmPoll() override { return true; }

private:
    void GatewayStart() {
        bus_.Write(18, 0x08);
        bus_.Write(19, 0x08);
        bus_.Write(15, 0x00);
        // The three library calls come after registers 18, 19 and 15 are set and before the chip
        // reset and InitLineChip with the echo canceller on.
        bus_.Call(kTjGatewayStart, 0, nullptr);
        bus_.Call(kTjRelayRest, 0, nullptr);
        bus_.Call(kTjGatewaySetting, 0, nullptr);
        bus_.Write(0, 0x40);
        bus_.Write(41, 0x20);
        bus_.Write(0, 0x41);
        InitLineChip(bus_, true);
        bus_.WriteDirect(22, 3);
        // Bit 0x08 is cleared and then set again, whereas Open only sets it.
        bus_.SetBit(0x08, false);
        bus_.SetBit(0x08, true);
        char name[] = "Personal PhoneGateway-USB by";
        bus_.Call(kTjSoundDeviceName, 0, name);
    }

    // Tells the device which key was taken, so it can echo it.
    void Echo() {
        // Digits are shifted by one, so State 5 sends 6. Star and hash pass as 11 and 12, on-hook
        // sends 0, and off-hook sends 0x8000, whose high byte lands in register 13. Any other
        // State, including -1, sends nothing.
        int code;
        if (State >= 0 && State <= 9) {
            code = State + 1;
        } else if (State == 11 || State == 12) {
            code = State;
        } else if (State == 0x100) {
            code = 0;
        } else if (State == 0x101) {
            code = 0x8000;
        } else {
            return;
        }
        bus_.Write(12, static_cast<uint8_t>(code & 0xFF));
        bus_.Write(13, static_cast<uint8_t>(code >> 8));
        // This is a read-modify-write of register 14: bits 0x18 are set, then 0x08 is cleared
        // again while 0x10 stays set. If the read fails, control starts at 0, so 0x18 and then
        // 0x10 are written.
        uint8_t control = 0;
        bus_.Read(14, control);
        control |= 0x18;
        bus_.Write(14, control);
        bus_.Write(14, static_cast<uint8_t>(control & ~0x08));
    }

    Kind kind_;
};

// The PCI card: events come from the library instead of the chip's registers.
class PciModel : public CTjModel {
public:
    using CTjModel::CTjModel;
    void Open() override { bus_.WriteDirect(22, 3); }
    bool Poll() override {
        State = -1;
        int32_t event = 0;
        // A zero return means no event is pending. Event 10 becomes 0 ('0'), and the hook events
        // 0x100 and 0x101 pass through unchanged to LineChipKey.
        if (bus_.Call(kTjNextPciEvent, 0, &event) == 0) return false;
        State = event == 10 ? 0 : event;
        return true;
    }
    int GetKey() override {
        // Unlike LineChipModel, registers 32 and 33 are cleared only for hook events.
        if (State == 0x100 || State == 0x101) {
            bus_.WriteDirect(32, 0);
            bus_.WriteDirect(33, 0);
        }
        return LineChipKey(State);
    }
    void Ring(int count) override { bus_.WriteDirect(64, count != 0 ? 0x44 : 0x11); }
    bool ArmPoll() override { return true; }
};

// Handsets whose keypad is scanned row by row through the controller's lines.
class KeypadModel : public CTjModel {
public:
    enum class Kind { Plain, Switch, IdentityMemory };
    KeypadModel(const TjBus& bus, Kind kind) : CTjModel(bus), kind_(kind) {}

    void Open() override {
        if (kind_ == Kind::Switch) return;
        // Ring(0) sets bit 0x20, which silences the active-low ringer, before bits 0x01 to 0x10
        // are set.
        Ring(0);
        for (uint8_t mask : {0x01, 0x02, 0x04, 0x08, 0x10}) bus_.SetBit(mask, true);
        if (kind_ == Kind::IdentityMemory) {
            uint8_t level = 0;
            uint8_t direction = 0;
            bus_.Read(18, level);
            bus_.Read(19, direction);
            // Register 19 keeps only the bits in 0x2F and gains 0x50. The value read from register
            // 18 is not used.
            bus_.Write(19, static_cast<uint8_t>((direction & 0x2F) | 0x50));
        }
    }

    bool Poll() override {
        // Each row value drives one low bit low while the others stay high: 0x1E is bit 0, 0x1D
        // bit 1, 0x17 bit 3 and 0x0F bit 4. In kKeys, 11 and 12 are star and hash, and 13 to 16
        // are the extra keys GetKey names.
        static constexpr uint8_t kRows[4] = {0x1E, 0x1D, 0x17, 0x0F};
        static constexpr int kKeys[4][4] = {
            {1, 2, 3, 13}, {4, 5, 6, 14}, {7, 8, 9, 15}, {11, 0, 12, 16}};
        State = -1;
        uint8_t level = 0;
        if (!bus_.Read(18, level)) return false;
        for (int row = 0; row < 4; ++row) {
            // The top three bits of register 18, as read before the scan, are kept on every row
            // write, so the ringer bit 0x20 is not disturbed.
            bus_.Write(18, static_cast<uint8_t>(kRows[row] | (level & 0xE0)));
            const int nibble = ReadColumns();
            int column = -1;
            // A column counts only when exactly one of the four bits reads low. Two keys held in
            // one row, for example nibble 0xC, match no case, and the scan moves on to the next
            // row.
            switch (nibble) {
                case 0xE:
                    column = 0;
                    break;
                case 0xD:
                    column = 1;
                    break;
                case 0xB:
                    column = 2;
                    break;
                case 0x7:
                    column = 3;
                    break;
                default:
                    break;
            }
            if (column < 0) continue;
            State = kKeys[row][column];
            // The key is taken once: wait for its release here.
            for (int i = 0; i < 200 && ReadColumns() != 0xF; ++i) {
            }
            // The release wait is capped at 200 reads with no other delay, so a key still held
            // after that is reported anyway.
            return true;
        }
        return false;
    }

    int GetKey() override {
        // For example, row 1, column 2 scans as State 6 and returns '6'; State 16 returns the
        // flash key.
        if (State >= 0 && State <= 9) return '0' + State;
        switch (State) {
            case 11:
                return kTjKeyStar;
            case 12:
                return kTjKeyHash;
            case 13:
                return kTjKeyMenu;
            case 14:
                return kTjKeyTalk;
            case 15:
                return kTjKeyBack;
            case 16:
                return kTjKeyFlash;
            default:
                return 0;
        }
    }

    // The ringer line is active low.
    void Ring(int count) override { bus_.SetBit(0x20, count == 0); }
    bool ArmPoll() override { return true; }

private:
    int ReadColumns() const {
        uint8_t value = 0xFF;
        // A failed read reports 0xF, the same as no key down, so bus errors produce no key and
        // also end the release wait.
        if (!bus_.Read(0xC0, value)) return 0xF;
        return value & 0x0F;
    }

    Kind kind_;
};

// Handsets that report keys as HID usages, with a buzzer and a digit display.
class HidHandsetModel : public CTjModel {
public:
    // The debounce block is not owned here: every HID handset refers to the same instance, so it
    // must outlive them all.
    HidHandsetModel(const TjBus& bus, TjHookDebounce& debounce)
        : CTjModel(bus), debounce_(debounce), display_(bus) {}
    // Joining the ring thread here is needed because that thread runs member functions of this
    // object.
    ~HidHandsetModel() override { StopRinging(); }

    void Open() override {
        bus_.Write(11, 100);
        bus_.Write(17, 10);
        bus_.Write(10, 3);
        bus_.Write(10, 1);
        // ProbeBuzzer puts register 10 back as it found it before display_.Start runs its own
        // probe on that register.
        ProbeBuzzer();
        display_.Start();
    }

    bool Poll() override {
        State = -1;
        uint8_t value = 0;
        if (!bus_.Read(17, value)) return false;
        // Bit 3 of register 17 counts as off-hook. Each reading increments one counter and zeroes
        // the other, so the counters hold the length of the current run.
        if (value & 0x08) {
            ++debounce_.up;
            debounce_.down = 0;
        } else {
            ++debounce_.down;
            debounce_.up = 0;
        }
        // It takes 10 equal readings in a row to decide the hook state. After that the counters
        // keep rising, so every later poll passes this test again, and the next line drops the
        // repeats. The very first decision is always reported, even when it equals OffHook.
        const bool up = debounce_.up >= 10;
        if (!up && debounce_.down < 10) return false;
        if (debounce_.decided && (up ? 1 : 0) == OffHook) return false;
        debounce_.decided = true;
        OffHook = up ? 1 : 0;
        State = up ? kTjKeyHookUp : kTjKeyHookDown;
        return true;
    }

    // Only hook events come through Poll; keypad keys arrive through TranslateUsage.
    int GetKey() override { return State == kTjKeyHookUp || State == kTjKeyHookDown ? State : 0; }

    int TranslateUsage(int usage) override {
        int code = 0;
        // For example, usage 0xB7 gives '7'. Every result, including 0 for unknown usages, is
        // passed to the display, which ignores codes it does not handle.
        if (usage >= 0xB0 && usage <= 0xB9) {
            code = '0' + (usage - 0xB0);
        } else {
            switch (usage) {
                case 0xBA:
                    code = kTjKeyStar;
                    break;
                case 0xBB:
                    code = kTjKeyHash;
                    break;
                case 0x24:
                    code = kTjKeyRedial;
                    break;
                case 0x2A:
                    code = kTjKeyBack;
                    break;
                case 0x31:
                    code = kTjKeyTalk;
                    break;
                case 0x26:
                    code = kTjKeyMenu;
                    break;
                case 0x2F:
                    code = kTjKeyFlash;
                    break;
                case 0x51:
                    code = kTjKeyDown;
                    break;
                case 0x52:
                    code = kTjKeyUp;
                    break;
                default:
                    break;
            }
        }
        display_.ShowKey(code);
        return code;
    }

    void Ring(int count) override {
        // Any running ring thread is stopped and joined first, so at most one ring thread exists.
        // A count of 0 only silences the buzzer.
        StopRinging();
        if (count == 0) {
            BuzzerOff();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            stop_ = false;
        }
        ringer_ = std::thread([this, count] { RingThread(count); });
    }

    bool ArmPoll() override { return true; }

    int OffHook = 0;

private:
    struct Tone {
        int frequency;
        int ms;
    };

    // This must not be called from the ring thread itself, because it joins that thread.
    void StopRinging() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (ringer_.joinable()) ringer_.join();
    }

    // False when the stop event came during the wait.
    bool Wait(int ms) {
        std::unique_lock lock(mutex_);
        // wait_for with a predicate returns true when stop_ is or becomes true. The negation
        // therefore gives true only when the full timeout passes without a stop.
        return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    }

    // Each ring is 10 bursts of 400 Hz then 600 Hz for 50 ms each, which is 1 s of tone, followed
    // by 4000 ms of silence. A count of 3 therefore lasts about 15 s unless stopped. Every exit
    // turns the buzzer off.
    void RingThread(int rings) {
        for (int r = 0; r < rings; ++r) {
            for (int burst = 0; burst < kBursts; ++burst) {
                for (const Tone& tone : kCadence) {
                    BuzzerFrequency(tone.frequency);
                    BuzzerOn();
                    if (!Wait(tone.ms)) goto done;
                }
                if (kBurstPauseMs > 0 && !Wait(kBurstPauseMs)) goto done;
            }
            BuzzerOff();
            if (!Wait(kRingPauseMs)) goto done;
        }
    done:
        BuzzerOff();
    }

    // Writing 3 to register 26 must read back with bit 1 set for a buzzer to count as present. In
    // either case register 10 is restored. Without a buzzer the Buzzer functions do nothing, so
    // Ring keeps its timing but stays silent.
    void ProbeBuzzer() {
        uint8_t saved = 0;
        bus_.Read(10, saved);
        bus_.Write(10, 0x55);
        bus_.Write(26, 3);
        uint8_t probe = 0;
        bus_.Read(26, probe);
        if ((probe & 0x02) == 0) {
            bus_.Write(26, 0);
            bus_.Write(10, saved);
            buzzer_ = false;
            return;
        }
        bus_.Write(24, 0xFF);
        bus_.Write(26, 1);
        bus_.Write(10, saved);
        buzzer_ = true;
    }
    void BuzzerOn() {
        if (buzzer_) bus_.Write(26, 9);
    }
    void BuzzerOff() {
        if (buzzer_) bus_.Write(26, 1);
    }
    void BuzzerFrequency(int f) {
        if (!buzzer_) return;
        uint8_t divider = 0xFF;
        // The divider is 46875 / f - 1, so 400 Hz gives 116 and 600 Hz gives 77. Frequencies of
        // 183 Hz or less get 0xFF and 46875 Hz or more get 0, which keeps the divider within a
        // byte.
        if (f >= 46875) {
            divider = 0;
        } else if (f > 183) {
            divider = static_cast<uint8_t>(46875 / f - 1);
        }
        bus_.Write(24, divider);
    }

    static constexpr int kBursts = 10;
    static constexpr int kBurstPauseMs = 0;
    static constexpr int kRingPauseMs = 4000;
    static constexpr Tone kCadence[2] = {{400, 50}, {600, 50}};

    TjHookDebounce& debounce_;
    TjDisplay display_;
    bool buzzer_ = false;
    // mutex_ guards stop_, and wake_ is what lets StopRinging cut a Wait short.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread ringer_;
};

// Sound-only gateway: started, never polled.
class SoundGatewayModel : public CTjModel {
public:
    using CTjModel::CTjModel;
    // This model keeps the base Poll and ArmPoll, so nothing on it is ever polled.
    void Open() override {
        bus_.Write(0, 0);
        bus_.Write(0, 1);
        bus_.Call(kTjRelayRest, 0, nullptr);
        char name[] = "USB";
        bus_.Call(kTjSoundDeviceName, 0, name);
    }
};

// Indices 0 to 9 are used for digits. Index 10 is the blank that Segments substitutes for any
// out-of-range buffer value.
constexpr uint8_t kSegmentCodes[11] = {0xAF, 0xA0, 0x6D, 0x4F, 0xC6, 0xCB,
                                       0xEB, 0x8E, 0xEF, 0xCF, 0x00};

}  // namespace

// Returns null for 0x7210 and for ids that are neither listed nor matched by the masks below. The
// ids 0x8250, 0xF310 and 0xF350 get the base class, whose every operation does nothing.
std::unique_ptr<CTjModel> CreateTjModel(int productId, const TjBus& bus, TjHookDebounce& debounce) {
    using LK = LineChipModel::Kind;
    using KK = KeypadModel::Kind;
    switch (productId) {
        case 0x0001:
            return std::make_unique<PciModel>(bus);
        case 0x7210:
            return nullptr;
        case 0x8250:
        case 0xF310:
        case 0xF350:
            return std::make_unique<CTjModel>(bus);
        case 0x831C:
        case 0x831E:
            return std::make_unique<LineChipModel>(bus, LK::Plain, false);
        case 0x831D:
            return std::make_unique<LineChipModel>(bus, LK::Switch, false);
        case 0xB210:
            return std::make_unique<KeypadModel>(bus, KK::Plain);
        case 0xB211:
            return std::make_unique<KeypadModel>(bus, KK::Switch);
        case 0xB212:
            return std::make_unique<KeypadModel>(bus, KK::IdentityMemory);
        case 0xC290:
            return std::make_unique<SoundGatewayModel>(bus);
        case 0xC31C:
        case 0xC31D:
        case 0xC31E:
            return std::make_unique<LineChipModel>(bus, LK::KeyEcho, false);
        case 0xC39C:
            return std::make_unique<LineChipModel>(bus, LK::Gateway, true);
        case 0xF210:
        case 0xF250:
            return std::make_unique<HidHandsetModel>(bus, debounce);
        default:
            break;
    }
    // Masking off the two low bits makes 0x825C to 0x825F Plain and 0xC25C to 0xC25F KeyEcho, both
    // with the echo canceller on.
    if ((productId & ~3) == 0x825C) return std::make_unique<LineChipModel>(bus, LK::Plain, true);
    if ((productId & ~3) == 0xC25C) return std::make_unique<LineChipModel>(bus, LK::KeyEcho, true);
    return nullptr;
}

// Menu, flash, up, down and the line hook keys give 0 here, so they post nothing.
char TjKeyToPhoneKey(int code) {
    if (code >= '0' && code <= '9') return static_cast<char>(code);
    switch (code) {
        case kTjKeyBack:
            return 'V';
        case kTjKeyTalk:
            return 'T';
        case kTjKeyHookUp:
            return 'P';
        case kTjKeyHookDown:
            return 'Q';
        case kTjKeyStar:
            return '*';
        case kTjKeyRedial:
            return 'U';
        case kTjKeyHash:
            return '#';
        default:
            return 0;
    }
}

// --- display -------------------------------------------------------------

void TjDisplay::SendBits(std::vector<uint8_t>& out, uint32_t value, int bits) const {
    // Bits go most significant first, each as two bytes: 0x35 or 0x15 for a 1 or a 0, then the
    // same byte with 0x08 set. For example, value 2 over 2 bits gives 0x35 0x3D 0x15 0x1D.
    for (int i = bits - 1; i >= 0; --i) {
        const uint8_t level = (value >> i) & 1 ? 0x35 : 0x15;
        out.push_back(level);
        out.push_back(static_cast<uint8_t>(level | 0x08));
    }
}

void TjDisplay::Command(int c) const {
    std::vector<uint8_t> bits;
    // This is a 12-bit word of 0x800 plus 9 command bits, so Command(0x52) sends 0x852. Each byte
    // goes out as its own Write, whereas WriteDigit and WriteLine use Stream. Every transfer is
    // framed by 0x3D before and 0x3F after.
    SendBits(bits, 0x800u | (static_cast<uint32_t>(c) & 0x1FF), 12);
    bus_.Write(10, 0x3D);
    for (uint8_t b : bits) bus_.Write(10, b);
    bus_.Write(10, 0x3F);
}

uint8_t TjDisplay::Segments(int position) const {
    // Values above 10 or below 0 show as blank, and the digit at marker_ also gets bit 0x10.
    const int digit = buffer_[position] > 10 ? 10 : buffer_[position];
    uint8_t code = kSegmentCodes[digit < 0 ? 10 : digit];
    if (position == marker_) code |= 0x10;
    return code;
}

void TjDisplay::WriteDigit(int position) const {
    std::vector<uint8_t> bits;
    // Position 3 gives address word 0x146. Adding 8 segment bits makes 17 bits, sent as 34 bytes.
    SendBits(bits, 0x140u | ((static_cast<uint32_t>(position) * 2) & 0x3F), 9);
    SendBits(bits, Segments(position), 8);
    bus_.Write(10, 0x3D);
    bus_.Stream(10, bits);
    bus_.Write(10, 0x3F);
}

void TjDisplay::WriteLine() const {
    std::vector<uint8_t> bits;
    SendBits(bits, 0x140u, 9);
    // One address word and then all 14 digits: 9 + 112 bits, sent as 242 bytes.
    for (int p = 0; p < 14; ++p) SendBits(bits, Segments(p), 8);
    bus_.Write(10, 0x3D);
    bus_.Stream(10, bits);
    bus_.Write(10, 0x3F);
}

void TjDisplay::Start() {
    static constexpr struct {
        uint8_t write;
        uint8_t need;
    } kProbe[] = {{0x57, 0x02}, {0x5D, 0x08}, {0x75, 0x20}, {0x00, 0x28}};
    // Each probe write must read back with the needed bits set. Any failure writes 0 and leaves
    // present_ false, which makes ShowKey do nothing.
    present_ = false;
    for (const auto& step : kProbe) {
        uint8_t back = 0;
        if (!bus_.Write(10, step.write) || !bus_.Read(10, back) ||
            (back & step.need) != step.need) {
            bus_.Write(10, 0);
            return;
        }
    }
    present_ = true;
    bus_.Write(10, 0x3F);
    // The display starts blank, with the cursor at 0 and the marker at position 5, before the
    // three commands are sent.
    buffer_.fill(10);
    cursor_ = 0;
    marker_ = 5;
    WriteLine();
    Command(0x02);
    Command(0x06);
    Command(0x52);
}

void TjDisplay::ShowKey(int code) {
    if (!present_) return;
    if (code == kTjKeyBack) {
        // Back clears the digit before the cursor and does nothing at position 0. Talk blanks the
        // whole line.
        if (cursor_ == 0) return;
        --cursor_;
        buffer_[cursor_] = 10;
        WriteDigit(cursor_);
    } else if (code == kTjKeyTalk) {
        buffer_.fill(10);
        cursor_ = 0;
        WriteLine();
    } else if (code >= '0' && code <= '9') {
        const int digit = code - '0';
        if (cursor_ < 14) {
            buffer_[cursor_] = digit;
            WriteDigit(cursor_);
            ++cursor_;
        } else {
            // Once 14 digits are shown, a new digit scrolls the line left: positions 1 to 13 move
            // to 0 to 12, the new digit goes to 13, and the whole line is rewritten.
            for (int p = 0; p < 13; ++p) buffer_[p] = buffer_[p + 1];
            buffer_[13] = digit;
            WriteLine();
        }
    }
}

}  // namespace pelkomora
