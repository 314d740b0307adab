// Every key a USB phone reports passes through the keypad mapper: a learned
// table from "UsbPhone.kmp", or one of two fixed tables for one known phone
// model, or unchanged. While the key-learning dialog is open, raw keys go to
// the dialog instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line/PhoneState.h"
#include "platform/messages.h"

namespace ombrix {

inline constexpr platform::MessageId APP_MSG_KEYPAD_RAW_KEY = 0x5A4;
inline constexpr const char* kKeyMapFileName = "UsbPhone.kmp";
inline constexpr const char* kKeyMapSection = "Keypad mapper";

// The key-learning dialog as the mapper drives it.
class IKeyLearningDialog {
public:
    virtual ~IKeyLearningDialog() = default;
    virtual platform::Handle Window() const = 0;
    virtual void LoadFile(const std::string& path) = 0;
    // True when the user ended it with OK.
    virtual bool ShowModal() = 0;
};

class TKeypadMapper {
public:
    struct Entry {
        int32_t RawCode;
        int32_t Key;
    };
    // What the translation reads at the moment of a key.
    struct Sources {
        std::function<bool()> keypadMapped;      // the option "Keypad Mapped"
        std::function<int32_t()> accountNumber;  // the current account's service number
        std::function<PhoneState()> phoneState;
    };

    // Loads the map file at path (normally DefaultPath()).
    TKeypadMapper(std::string path, Sources sources);
    // "UsbPhone.kmp" in the program folder.
    static std::string DefaultPath();

    void LoadFromFile(const std::string& path);
    int32_t Lookup(int32_t raw) const;
    // The key to act on; 0 drops it.
    int32_t Translate(int32_t raw) const;
    // The main window's route for a phone key: to the open dialog (returns 0),
    // else the translated key.
    int32_t Route(int32_t raw);
    void ForwardRawKey(int32_t raw);
    // Learning mode around the dialog; the map is reloaded after OK.
    void ShowSettings(const std::function<std::unique_ptr<IKeyLearningDialog>()>& makeDialog);

    // USB ids of the attached phone, as last read (0 when none).
    void SetDeviceIds(int vendorId, int productId) {
        vendorId_ = vendorId;
        productId_ = productId;
    }

    const std::vector<Entry>& Entries() const { return entries_; }
    bool Learning() const { return learning_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    Sources sources_;
    std::vector<Entry> entries_;
    bool learning_ = false;
    platform::Handle dialogWindow_ = platform::kNoTarget;
    int vendorId_ = 0;
    int productId_ = 0;
};

}  // namespace ombrix
