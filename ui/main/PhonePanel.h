// The phone panel under the main window's tabs (panPhone): a header that opens
// and closes it, the screen (phone state, clock, info line), the number box
// with the numbers called before, the dial pad and the volumes. It is the
// core's call view itself: the call-panel controller tells it the number to
// show; its keys and buttons go to ICallCommands, the rest to IMainCommands.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <string>
#include <vector>

#include "center/CallPanelView.h"
#include "center/MainCommands.h"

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

class PhonePanel : public QWidget, public ICallView {
    Q_OBJECT
public:
    PhonePanel(IMainCommands& commands, ICallCommands& calls, QWidget* parent);

    void LoadPictures();
    void ApplyCaptions();
    void ApplyHints();

    // ---- ICallView
    void ShowNumber(const NumberBox& box) override;
    void ShowNumberHint() override;
    void SetCalledNumbers(const std::vector<std::string>& numbers) override;
    void MoveCalledToTop(const std::string& number) override;
    void RemoveCalledNumber(const std::string& number) override;
    void ClearCalledNumbers() override;
    void CloseCalledDropDown() override;
    void StepCalledSelection(bool up) override;
    void SetCallControls(const CallControlsState& state) override;
    void ShowCallPicture(bool show) override;
    void ExpandPanel() override;
    void SetStatusText(const std::string& text) override;
    void ShowStatusLabel() override;
    void SetClockText(const std::string& text) override;
    void ShowClock() override;
    void ShowInfo(const std::string& text) override;
    void HideInfo() override;
    int GetSpeakerVolume() override;
    int GetMicVolume() override;
    void SetSpeakerVolume(int volume) override;
    void SetMicVolume(int volume) override;

    bool Open() const;
    void Collapse();
    // Keys typed, pasted or dropped go to the phone logic one character at a
    // time, as the dial pad's keys do.
    void TypeIntoNumberBox(const QString& text);
    void FocusNumberBox();
    // The call button, as a click on it.
    void ClickCall();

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
    // The caret and selection the user set, for the number's owner.
    void ReportCaret();
    QString Placeholder() const;
    void DialKeyClick(int index);
    void SpeakerClicked();
    void MicroClicked();
    void UpdateMuteHint();
    // Restores the typed text after the list of numbers changed.
    template <typename F>
    void KeepingText(F change);

    IMainCommands& cmd_;
    ICallCommands& calls_;
    // Set while the number is shown: the caret moved then is the owner's own.
    bool showing_ = false;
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
