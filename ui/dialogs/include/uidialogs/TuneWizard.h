// The audio tuning wizard: pick the microphone and the speaker calls use.
#pragma once

#include <QDialog>
#include <QStringList>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace ombrix::ui {

class TuneWizard : public QDialog {
    Q_OBJECT
public:
    // Product names of the wave-in and wave-out devices, in device-number order.
    TuneWizard(QStringList waveIn, QStringList waveOut, QWidget* parent = nullptr);

    // Device numbers, -1 for the system default. On true they hold the choice.
    bool Execute(std::int32_t& playback, std::int32_t& record);

    // Selects the devices and opens page "2" (Execute's first steps; tests use it).
    void Prepare(std::int32_t playback, std::int32_t record);
    // The devices chosen now.
    void Chosen(std::int32_t& playback, std::int32_t& record) const;
    void Next();
    void Back();
    QString CurrentPage() const;
    void ApplyCaptions();
    // A line on the device page saying why calls stay silent; empty hides it.
    void SetSoundProblem(const QString& text);

protected:
    void changeEvent(QEvent* e) override;

private:
    static int PositionFor(std::int32_t device, int count);

    QStringList waveIn_, waveOut_;
    QStackedWidget* nbWizard_;
    QComboBox* cmbWaveIn_;
    QComboBox* cmbWaveOut_;
    QCheckBox* headset_;
    QLabel* heading_;
    QLabel* micLabel_;
    QLabel* spkLabel_;
    QLabel* headsetNote_;
    QLabel* soundProblem_;
    QLabel* done1_;
    QLabel* done2_;
    QLabel* done3_;
    QPushButton* btnBack_;
    QPushButton* btnNext_;
    QPushButton* btnCancel_;
};

}  // namespace ombrix::ui
