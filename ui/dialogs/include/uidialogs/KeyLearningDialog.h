// The key-learning dialog: the user focuses a key button and presses the
// matching key on the USB phone; the phone's raw code is stored in the button.
// A test mode translates presses through the learned map.
#pragma once

#include <QDialog>
#include <array>
#include <memory>
#include <string>

#include "platform/messages.h"
#include "usbglue/KeypadMapper.h"

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace ombrix::ui {

class KeyLearningDialog : public QDialog, public IKeyLearningDialog {
    Q_OBJECT
public:
    static constexpr int kKeys = 17;

    explicit KeyLearningDialog(QWidget* parent = nullptr);
    ~KeyLearningDialog() override;

    // IKeyLearningDialog
    platform::Handle Window() const override { return target_; }
    void LoadFile(const std::string& path) override;
    bool ShowModal() override;

    // Writes the learned codes into the "Keypad mapper" section of path
    // (FilePath when empty), keeping the file's other sections; atomic.
    bool Save(const std::string& path = {});
    // A raw key code from the phone.
    void RawKey(std::int32_t code);
    void ToggleTest();
    void Reset();
    // Refused while test mode is on.
    void reject() override;

    std::int32_t Code(int index) const { return codes_[index]; }
    QPushButton* KeyButton(int index) const { return keys_[index]; }
    bool Testing() const { return testing_; }
    QString TestText() const;
    static QColor LearnedColour();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void Recolour(int index);
    int FocusedKey() const;

    std::string filePath_;
    std::array<QPushButton*, kKeys> keys_{};
    std::array<std::int32_t, kKeys> codes_{};
    QGroupBox* group_;
    QLineEdit* edtTest_;
    QPushButton* btnTest_;
    QPushButton* btnOK_;
    QPushButton* btnCancel_;
    QPushButton* btnReset_;
    bool testing_ = false;
    std::unique_ptr<TKeypadMapper> testMapper_;
    platform::Handle target_ = platform::kNoTarget;
};

}  // namespace ombrix::ui
