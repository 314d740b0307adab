/*
 * Turns raw key codes from a USB phone into the keys the app acts on. The constructor loads a
 * learned table from an INI map file. Translate uses that table when the "mapped" source says so,
 * else a fixed table for vendor 0x0D8C with product ids 8 to 15, else returns the code unchanged.
 * While ShowSettings runs the dialog, Route hands keys to the dialog window instead, and the file
 * is reloaded after OK. The sources are read at each key, so a change of option, account or state
 * takes effect at once.
 */
#include "usbglue/KeypadMapper.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "oem/OEMHelper.h"
#include "platform/paths.h"

namespace ombrix {
namespace {

struct MapKey {
    const char* name;
    char key;
};
// Lookup returns the first match, so when two names carry the same raw code, the one listed
// earlier here wins.
constexpr MapKey kMapKeys[] = {
    {"BTN_IDX_KEY0", '0'},       {"BTN_IDX_KEY1", '1'},          {"BTN_IDX_KEY2", '2'},
    {"BTN_IDX_KEY3", '3'},       {"BTN_IDX_KEY4", '4'},          {"BTN_IDX_KEY5", '5'},
    {"BTN_IDX_KEY6", '6'},       {"BTN_IDX_KEY7", '7'},          {"BTN_IDX_KEY8", '8'},
    {"BTN_IDX_KEY9", '9'},       {"BTN_IDX_KEYA", '*'},          {"BTN_IDX_KEYB", '#'},
    {"FUNCBTN_IDX_PICKUP", 'P'}, {"FUNCBTN_IDX_HANGUP", 'Q'},    {"FUNCBTN_IDX_OK", 'T'},
    {"FUNCBTN_IDX_REDIAL", 'U'}, {"FUNCBTN_IDX_BACKSPACE", 'V'},
};

// An INI integer: decimal or 0x hexadecimal; anything else reads as 0.
int32_t IniInteger(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    // Base 0 also reads a leading 0 as octal, so "010" gives 8. Trailing text such as "12x" leaves
    // end on 'x', and the result is 0.
    const long v = std::strtol(text.c_str(), &end, 0);
    if (!end || *end) return 0;
    return static_cast<int32_t>(v);
}

// Used for accounts numbered 28100000 to 28199999. Here '#' and 'T' map to 0 and are dropped, and
// codes not listed pass through.
int32_t TableA(int32_t raw) {
    switch (raw) {
        case '#':
            return 0;
        case 'T':
            return 0;
        case '*':
            return 'T';
        case '0':
            return 'Q';
        case '2':
            return '4';
        case '3':
            return '7';
        case '4':
            return '2';
        case '6':
            return '8';
        case '7':
            return '3';
        case '8':
            return '6';
        case 'U':
            return '0';
        default:
            return raw;
    }
}

// '#' becomes 'T' in the ready, dialing, calling-out and incoming states, and 'Q' in any other
// state, such as psTalking.
int32_t TableB(int32_t raw, PhoneState state) {
    switch (raw) {
        case '#':
            return state == psReady || state == psDialing || state == psCallingOut ||
                           state == psIncoming
                       ? 'T'
                       : 'Q';
        case 'T':
            return 'Q';
        case '*':
            return 'U';
        case '0':
            return 'V';
        case '2':
            return '4';
        case '3':
            return '7';
        case '4':
            return '2';
        case '6':
            return '8';
        case '7':
            return '3';
        case '8':
            return '6';
        case 'U':
            return '0';
        case 'P':
            return 0;
        case 'Q':
            return '*';
        case 'V':
            return '#';
        default:
            return raw;
    }
}

}  // namespace

TKeypadMapper::TKeypadMapper(std::string path, Sources sources)
    : path_(std::move(path)), sources_(std::move(sources)) {
    LoadFromFile(path_);
}

std::string TKeypadMapper::DefaultPath() {
    return platform::ProgramFolder() + kKeyMapFileName;
}

void TKeypadMapper::LoadFromFile(const std::string& path) {
    entries_.clear();
    std::ifstream in(path, std::ios::binary);
    // A missing file, or one without the section, leaves the map empty. With mapping on, every key
    // then translates to 0.
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    const IniFile ini = IniFile::Parse(text.str());
    const IniFile::Section* section = ini.Find(kKeyMapSection);
    if (!section) return;
    for (const auto& k : kMapKeys) {
        const std::string* value = IniFile::Value(*section, k.name);
        const int32_t raw = value ? IniInteger(*value) : 0;
        // A name with no value, or a value that reads as 0, gets no entry, because 0 is what
        // Lookup returns for "drop".
        if (raw != 0) entries_.push_back({raw, k.key});
    }
}

int32_t TKeypadMapper::Lookup(int32_t raw) const {
    for (const auto& e : entries_)
        if (e.RawCode == raw) return e.Key;
    return 0;
}

int32_t TKeypadMapper::Translate(int32_t raw) const {
    // With the option on, only the learned table decides, and a code not in the file gives 0.
    if (sources_.keypadMapped && sources_.keypadMapped()) return Lookup(raw);
    // Clearing the low three bits matches product ids 8 to 15. The ids come only from SetDeviceIds
    // and stay 0 until it is called.
    if (vendorId_ == 0x0D8C && (productId_ & ~7) == 8) {
        const int32_t number = sources_.accountNumber ? sources_.accountNumber() : 0;
        if (number > 28099999 && number <= 28199999) return TableA(raw);
        return TableB(raw, sources_.phoneState ? sources_.phoneState() : psOffline);
    }
    return raw;
}

int32_t TKeypadMapper::Route(int32_t raw) {
    // While learning, keys are not acted on; the dialog gets the raw code.
    if (learning_) {
        ForwardRawKey(raw);
        return 0;
    }
    return Translate(raw);
}

void TKeypadMapper::ForwardRawKey(int32_t raw) {
    // The key is posted, so the dialog sees it only when its message loop runs. With no dialog
    // window the key is discarded.
    if (dialogWindow_ != platform::kNoTarget)
        platform::PostMessage(dialogWindow_, APP_MSG_KEYPAD_RAW_KEY,
                              static_cast<platform::WParam>(raw), 0);
}

void TKeypadMapper::ShowSettings(
    const std::function<std::unique_ptr<IKeyLearningDialog>()>& makeDialog) {
    learning_ = true;
    std::unique_ptr<IKeyLearningDialog> dialog;
    try {
        dialog = makeDialog();
        dialogWindow_ = dialog->Window();
        dialog->LoadFile(path_);
        if (dialog->ShowModal()) LoadFromFile(path_);
    } catch (...) {
        dialogWindow_ = platform::kNoTarget;
        dialog.reset();
        learning_ = false;
        throw;
    }
    dialogWindow_ = platform::kNoTarget;
    dialog.reset();
    learning_ = false;
}

}  // namespace ombrix
