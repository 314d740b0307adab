// The phone panel under the main window's tabs (panPhone): a header that opens
// and closes it, the screen (phone state, clock, info line), the number box
// with the numbers called before, the dial pad and the volumes. Clicks and
// keys go to IMainCommands; the controller fills it through the main window.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <string>
#include <vector>

#include "center/MainCommands.h"
#include "center/MainView.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;

namespace ombrix::ui {

class BmpButton;
class ClickLabel;
class ClockLabel;
class ClickPanel;
class JxInvertButton;
struct NumberBox;

class PhonePanel : public QWidget {
    Q_OBJECT
public:
    PhonePanel(IMainCommands& commands, QWidget* parent);

    void LoadPictures();
    void ApplyCaptions();
    void ApplyHints();

    void SetCallControls(const CallControlsState& state);
    void ShowCallPicture(bool show);
    bool Open() const;
    void Collapse();
    void Expand();

    // ---- the screen
    void SetStatusText(const QString& text);
    void ShowStatusLabel();
    void SetClockText(const QString& text);
    void ShowClock();
    void ShowInfo(const QString& text);
    void HideInfo();

    // ---- the number box
    std::string RemoteNumber() const;
    void SetRemoteNumber(const QString& text);
    void SetNumberSelected(const QString& text);
    void InsertDigit(char key);
    void DeleteDigit();
    void ClearNumber();
    void SetCalledNumbers(const std::vector<std::string>& numbers);
    void MoveCalledToTop(const QString& number);
    void RemoveCalledNumber(const QString& number);
    void ClearCalledNumbers();
    void CloseCalledDropDown();
    void StepCalledSelection(bool up);
    // Keys typed, pasted or dropped go to the phone logic one character at a
    // time, as the dial pad's keys do.
    void TypeIntoNumberBox(const QString& text);
    void FocusNumberBox();
    // The call button, as a click on it.
    void ClickCall();

    // ---- volumes
    int SpeakerVolume() const;
    int MicVolume() const;
    void SetSpeakerVolume(int volume);
    void SetMicVolume(int volume);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildHeader();
    void BuildScreen(QWidget* parent);
    void BuildNumberRow(QWidget* parent);
    void BuildKeys(QWidget* parent);
    void BuildVolumes(QWidget* parent);
    bool NumberBoxEvent(QObject* watched, QEvent* event);
    void ShowNumberBoxMenu(const QPoint& pos);
    void ReadNumberBox(NumberBox& box) const;
    void WriteNumberBox(const NumberBox& box);
    QString Placeholder() const;
    void DialKeyClick(int index);
    void SpeakerClicked();
    void MicroClicked();
    void UpdateMuteHint();
    // Restores the typed text after the list of numbers changed.
    template <typename F>
    void KeepingText(F change);

    IMainCommands& cmd_;
    QWidget* panDialpad_ = nullptr;
    ClickLabel* bmpHeaderLeft_ = nullptr;
    ClickLabel* lblHeaderLeft_ = nullptr;
    BmpButton* btnHeader_ = nullptr;
    QLabel* lblStatus_ = nullptr;
    ClockLabel* lblNowTime_ = nullptr;
    ClickPanel* pnlInfo_ = nullptr;
    ClickLabel* lblInfo_ = nullptr;
    QComboBox* cbxCalled_ = nullptr;
    QLineEdit* edtRemoteNumber_ = nullptr;
    BmpButton* btnContacts_ = nullptr;
    std::array<BmpButton*, 12> dialKeys_{};
    BmpButton* btnCallout_ = nullptr;
    ClickLabel* imgCallout_ = nullptr;
    BmpButton* btnHangup_ = nullptr;
    BmpButton* btnKeyClear_ = nullptr;
    BmpButton* btnKeyRedial_ = nullptr;
    BmpButton* btnVoicemail_ = nullptr;
    BmpButton* btnCallforward_ = nullptr;
    JxInvertButton* btnSpeaker_ = nullptr;
    JxInvertButton* btnMicro_ = nullptr;
    QSlider* tkbSpeaker_ = nullptr;
    QSlider* tkbMicro_ = nullptr;
};

}  // namespace ombrix::ui
