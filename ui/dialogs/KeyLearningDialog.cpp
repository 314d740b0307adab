/*
 * Lets the user teach the dialog which raw keypad code belongs to each of 17 keys, 12 pad keys and
 * five function keys, and saves the map as one section of an INI file. Raw codes arrive as app
 * messages through a message target made in the constructor and reach RawKey, which gives the code
 * to the focused key button, takes it from any other key and moves focus on; learned keys are
 * painted green. LoadFile fills the codes and remembers the path that Save uses by default. Test
 * mode builds a TKeypadMapper from the current map and shows what it returns, while blocking every
 * close.
 */
#include "uidialogs/KeyLearningDialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>

#include "oem/OEMHelper.h"
#include "textfiles/TextFiles.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// Object name, caption and file key of one button; the order in kKeyDefs fixes its grid place and
// its index in codes_.
struct KeyDef {
    const char* object;
    const char* caption;
    const char* fileKey;
};
constexpr KeyDef kKeyDefs[KeyLearningDialog::kKeys] = {
    {"btnKey1", "1", "BTN_IDX_KEY1"},
    {"btnKey2", "2", "BTN_IDX_KEY2"},
    {"btnKey3", "3", "BTN_IDX_KEY3"},
    {"btnKey4", "4", "BTN_IDX_KEY4"},
    {"btnKey5", "5", "BTN_IDX_KEY5"},
    {"btnKey6", "6", "BTN_IDX_KEY6"},
    {"btnKey7", "7", "BTN_IDX_KEY7"},
    {"btnKey8", "8", "BTN_IDX_KEY8"},
    {"btnKey9", "9", "BTN_IDX_KEY9"},
    {"btnKeyA", "*", "BTN_IDX_KEYA"},
    {"btnKey0", "0", "BTN_IDX_KEY0"},
    {"btnKeyB", "#", "BTN_IDX_KEYB"},
    {"btnPickup", "Pickup", "FUNCBTN_IDX_PICKUP"},
    {"btnHangup", "Hangup", "FUNCBTN_IDX_HANGUP"},
    {"btnCallout", "Dial", "FUNCBTN_IDX_OK"},
    {"btnKeyRedial", "ReDial", "FUNCBTN_IDX_REDIAL"},
    {"btnKeyClear", "BackSpace", "FUNCBTN_IDX_BACKSPACE"},
};

// strtol with base 0 reads decimal, 0x hex and leading-0 octal; a missing or empty value or any
// trailing character gives 0, the unlearned code: "0x41" gives 65, "65a" gives 0.
std::int32_t IniInteger(const std::string* text) {
    if (!text || text->empty()) return 0;
    char* end = nullptr;
    const long v = std::strtol(text->c_str(), &end, 0);
    return (end && *end == 0) ? static_cast<std::int32_t>(v) : 0;
}

// Turns what the mapper returns into test-box text: digits, * and # as themselves, P, Q, T, U and
// V as function names, anything else as nothing.
QString TestTextFor(std::int32_t key) {
    if ((key >= '0' && key <= '9') || key == '*' || key == '#') return QString(QChar(key));
    switch (key) {
        case 'P':
            return "Pickup";
        case 'Q':
            return "Hangup";
        case 'T':
            return "OK";
        case 'U':
            return "ReDial";
        case 'V':
            return "BackSpace";
        default:
            return {};
    }
}

// One CRLF line per key in kKeyDefs order, keys with code 0 included.
std::string SectionText(const std::array<std::int32_t, KeyLearningDialog::kKeys>& codes) {
    std::string text = "[" + std::string(kKeyMapSection) + "]\r\n";
    for (int i = 0; i < KeyLearningDialog::kKeys; ++i) {
        text += std::string(kKeyDefs[i].fileKey) + "=" + std::to_string(codes[i]) + "\r\n";
    }
    return text;
}

}  // namespace

KeyLearningDialog::KeyLearningDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("frmKeypadMapperSettingDlg");
    setWindowTitle("KeypadMapper");
    group_ = new QGroupBox("USBPhone Keypad", this);
    group_->setObjectName("RzGroupBox1");
    auto* grid = new QGridLayout(group_);
    // The first 12 buttons fill four rows of three (i = 10, "0", goes to row 3, column 1); the
    // five function keys stack in column 3, rows 0 to 4.
    for (int i = 0; i < kKeys; ++i) {
        auto* b = new QPushButton(kKeyDefs[i].caption, group_);
        b->setObjectName(kKeyDefs[i].object);
        b->setFocusPolicy(Qt::StrongFocus);
        b->setAutoFillBackground(true);
        b->installEventFilter(this);
        // Digits narrower than a push button's usual width, so the dialog keeps its size.
        if (i < 12) b->setMinimumWidth(24);
        keys_[i] = b;
        if (i < 12) {
            grid->addWidget(b, i / 3, i % 3);
        } else {
            grid->addWidget(b, i - 12, 3);
        }
        Recolour(i);
    }
    edtTest_ = new QLineEdit(this);
    edtTest_->setObjectName("edtTest");
    edtTest_->setReadOnly(true);
    btnTest_ = new QPushButton("&Test", this);
    btnTest_->setObjectName("btnTest");
    btnOK_ = new QPushButton("&OK", this);
    btnOK_->setObjectName("btnOK");
    btnCancel_ = new QPushButton("&Cancel", this);
    btnCancel_->setObjectName("btnCancel");
    btnReset_ = new QPushButton("&Reset", this);
    btnReset_->setObjectName("btnReset");
    // No auto-default, so Enter on a focused key does not press one of these buttons.
    for (QPushButton* b : {btnTest_, btnOK_, btnCancel_, btnReset_}) b->setAutoDefault(false);
    for (QWidget* w : {static_cast<QWidget*>(edtTest_), static_cast<QWidget*>(btnTest_),
                       static_cast<QWidget*>(btnOK_), static_cast<QWidget*>(btnCancel_),
                       static_cast<QWidget*>(btnReset_)})
        w->setFixedWidth(80);

    connect(btnTest_, &QPushButton::clicked, this, &KeyLearningDialog::ToggleTest);
    connect(btnReset_, &QPushButton::clicked, this, &KeyLearningDialog::Reset);
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
    // OK closes only when Save succeeds; with no path loaded Save returns false and the dialog
    // stays open.
    connect(btnOK_, &QPushButton::clicked, this, [this] {
        if (Save()) accept();
    });

    auto* side = new QVBoxLayout;
    side->addWidget(edtTest_);
    side->addWidget(btnTest_);
    side->addStretch(1);
    side->addWidget(btnReset_);
    side->addWidget(btnOK_);
    side->addWidget(btnCancel_);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(group_, 1);
    layout->addLayout(side);
    setFixedSize(405, 200);

    // The raw code comes in wParam of APP_MSG_KEYPAD_RAW_KEY; the target is destroyed in the
    // destructor.
    target_ =
        platform::CreateMessageTarget([this](const platform::Message& m) -> platform::LResult {
            if (m.id == APP_MSG_KEYPAD_RAW_KEY) RawKey(static_cast<std::int32_t>(m.wParam));
            return 0;
        });
}

KeyLearningDialog::~KeyLearningDialog() {
    platform::DestroyMessageTarget(target_);
}

QColor KeyLearningDialog::LearnedColour() {
    return QColor(0, 255, 0);
}

// A learned key (non-zero code) gets a green button with black text; any other key gets a palette
// with nothing set, so a key that was just cleared goes back to the theme's colours.
void KeyLearningDialog::Recolour(int index) {
    QPushButton* b = keys_[index];
    // Nothing of its own but a learned key's colours: the rest follows the theme.
    QPalette pal;
    pal.setResolveMask(0);
    if (codes_[index] != 0) {
        pal.setColor(QPalette::Button, LearnedColour());
        pal.setColor(QPalette::ButtonText, Qt::black);
    }
    b->setPalette(pal);
}

// Codes are zeroed first, so an unreadable file or a missing section leaves every key unlearned;
// the path is kept even then, so Save can write to it.
void KeyLearningDialog::LoadFile(const std::string& path) {
    filePath_ = path;
    std::string bytes;
    codes_.fill(0);
    if (ReadFileBytes(path, bytes)) {
        const IniFile ini = IniFile::Parse(bytes);
        if (const IniFile::Section* s = ini.Find(kKeyMapSection)) {
            for (int i = 0; i < kKeys; ++i)
                codes_[i] = IniInteger(IniFile::Value(*s, kKeyDefs[i].fileKey));
        }
    }
    for (int i = 0; i < kKeys; ++i) Recolour(i);
}

// An empty path falls back to the loaded one, and neither gives false. Other sections are written
// back from what IniFile::Parse kept of them, skipping the key map section under any letter case;
// the new section goes last and the file is replaced atomically with mode 0644.
bool KeyLearningDialog::Save(const std::string& path) {
    const std::string target = path.empty() ? filePath_ : path;
    if (target.empty()) return false;
    std::string bytes;
    std::string out;
    // Other sections of the file stay as they were.
    if (ReadFileBytes(target, bytes)) {
        const IniFile ini = IniFile::Parse(bytes);
        for (const auto& s : ini.sections) {
            if (QString::fromStdString(s.name).compare(kKeyMapSection, Qt::CaseInsensitive) == 0)
                continue;
            out += "[" + s.name + "]\r\n";
            for (const auto& [k, v] : s.values) out += k + "=" + v + "\r\n";
        }
    }
    out += SectionText(codes_);
    return WriteFileAtomic(target, out, 0644);
}

bool KeyLearningDialog::ShowModal() {
    return exec() == QDialog::Accepted;
}

// -1 when focus is on no key button, for example on the test box.
int KeyLearningDialog::FocusedKey() const {
    for (int i = 0; i < kKeys; ++i) {
        if (keys_[i]->hasFocus()) return i;
    }
    return -1;
}

// In test mode a code only adds the mapper's text and teaches nothing; otherwise it is ignored
// unless a key button has focus.
void KeyLearningDialog::RawKey(std::int32_t code) {
    if (testing_) {
        if (testMapper_)
            edtTest_->setText(edtTest_->text() + TestTextFor(testMapper_->Lookup(code)));
        return;
    }
    const int focused = FocusedKey();
    if (focused < 0) return;
    // One code belongs to one key.
    for (int i = 0; i < kKeys; ++i) {
        if (codes_[i] == code) {
            codes_[i] = 0;
            Recolour(i);
        }
    }
    codes_[focused] = code;
    Recolour(focused);
    // Focus moves to the next key, from the last one (index 16) back to the first.
    keys_[(focused + 1) % kKeys]->setFocus(Qt::OtherFocusReason);
}

// mkstemp makes a file of unique name for the current map, and it is removed as soon as the mapper
// is built; a short write builds the mapper from an empty path, and a failed mkstemp leaves no
// mapper, so codes add nothing.
void KeyLearningDialog::ToggleTest() {
    testing_ = !testing_;
    if (testing_) {
        btnTest_->setText("&Stop");
        // The map under test goes through a private temporary file, never the
        // current folder.
        std::string dir = std::filesystem::temp_directory_path().string();
        std::string name = dir + "/ombrix-kmp-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd >= 0) {
            const std::string text = SectionText(codes_);
            const bool written =
                write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(fd);
            testMapper_ = std::make_unique<TKeypadMapper>(written ? name : std::string(),
                                                          TKeypadMapper::Sources{});
            unlink(name.c_str());
        }
        edtTest_->clear();
    } else {
        btnTest_->setText("&Test");
        testMapper_.reset();
    }
    // While testing, the keys and OK, Cancel and Reset are disabled, so only the Test button, now
    // Stop, can change anything.
    for (QWidget* w : {static_cast<QWidget*>(group_), static_cast<QWidget*>(btnOK_),
                       static_cast<QWidget*>(btnCancel_), static_cast<QWidget*>(btnReset_)}) {
        w->setEnabled(!testing_);
    }
}

// Clears every code without saving and puts focus back on the first key.
void KeyLearningDialog::Reset() {
    codes_.fill(0);
    for (int i = 0; i < kKeys; ++i) Recolour(i);
    keys_[0]->setFocus(Qt::OtherFocusReason);
}

QString KeyLearningDialog::TestText() const {
    return edtTest_->text();
}

// Recolours a key when it gains or loses focus; the event is always passed on.
bool KeyLearningDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        for (int i = 0; i < kKeys; ++i) {
            if (keys_[i] == watched) Recolour(i);
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Focus goes to the first key on show, so the first raw code teaches key 1.
void KeyLearningDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (group_->isEnabled() && keys_[0]->isEnabled()) keys_[0]->setFocus(Qt::OtherFocusReason);
}

// While testing, the window close is ignored; reject below refuses Escape and Cancel the same way.
void KeyLearningDialog::closeEvent(QCloseEvent* e) {
    if (testing_) {
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

void KeyLearningDialog::reject() {
    if (testing_) return;  // cannot be closed in test mode
    QDialog::reject();
}

}  // namespace ombrix::ui
