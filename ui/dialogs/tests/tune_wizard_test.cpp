// The tuning wizard's device positions, page flow and results.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "uidialogs/TuneWizard.h"

namespace {

using ombrix::ui::TuneWizard;

// Position 0 in each combo is the system default (-1), and device n sits at position n + 1.
// Numbers outside 0..count-1, such as 7 or 3 with three entries, or -5, fall back to position 0.
// Chosen gives back the position minus 1.
TEST(TuneWizard, DeviceNumbersMapToListPositions) {
    struct Case {
        std::int32_t playback, record;
        int outPos, inPos;
    };
    for (const Case& c : {Case{-1, -1, 0, 0}, Case{0, 1, 1, 2}, Case{1, 7, 2, 0}, Case{2, 2, 3, 3},
                          Case{3, -5, 0, 0}}) {
        TuneWizard w({"Mic A", "Mic B", "Mic C"}, {"Spk A", "Spk B", "Spk C"});
        w.Prepare(c.playback, c.record);
        EXPECT_EQ(w.findChild<QComboBox*>("cmbWaveOut")->currentIndex(), c.outPos) << c.playback;
        EXPECT_EQ(w.findChild<QComboBox*>("cmbWaveIn")->currentIndex(), c.inPos) << c.record;
        // Seeded with 99 so that Chosen must overwrite both values.
        std::int32_t p = 99, r = 99;
        w.Chosen(p, r);
        EXPECT_EQ(p, c.outPos - 1);
        EXPECT_EQ(r, c.inPos - 1);
    }
}

TEST(TuneWizard, FinishReturnsTheChoiceCancelKeepsTheDevices) {
    {
        TuneWizard w({"Mic A", "Mic B"}, {"Spk A"});
        std::int32_t playback = -1, record = -1;
        // Execute runs a modal loop, so the zero-delay timer drives the wizard from inside it. Mic
        // position 2 is device 1. Next goes to page "9", Back returns to "2", and two Nexts
        // finish.
        QTimer::singleShot(0, [&] {
            EXPECT_EQ(w.CurrentPage(), "2");
            EXPECT_FALSE(w.findChild<QPushButton*>("btnBack")->isEnabled());
            w.findChild<QComboBox*>("cmbWaveIn")->setCurrentIndex(2);
            w.Next();
            EXPECT_EQ(w.CurrentPage(), "9");
            w.Back();
            EXPECT_EQ(w.CurrentPage(), "2");
            w.Next();
            w.Next();
        });
        EXPECT_TRUE(w.Execute(playback, record));
        EXPECT_EQ(record, 1);
        // The speaker combo was left at position 0, so playback comes back as -1.
        EXPECT_EQ(playback, -1);
    }
    {
        // Cancel returns false and leaves both outputs as passed in, even though the mic combo was
        // changed.
        TuneWizard w({"Mic A"}, {"Spk A"});
        std::int32_t playback = 0, record = 0;
        QTimer::singleShot(0, [&] {
            w.findChild<QComboBox*>("cmbWaveIn")->setCurrentIndex(0);
            w.findChild<QPushButton*>("btnCancel")->click();
        });
        EXPECT_FALSE(w.Execute(playback, record));
        EXPECT_EQ(playback, 0);
        EXPECT_EQ(record, 0);
    }
}

// Without a working sound device the device page says so, and what it holds
// still fits the wizard's fixed size; with one, the line is gone.
TEST(TuneWizard, TheDevicePageSaysWhenNoSoundDeviceWorks) {
    // With no devices and a problem text set, the label shows its text. Every visible direct child
    // of page "2" must fit inside the page. Setting empty text hides the label again.
    TuneWizard w({}, {});
    w.SetSoundProblem("The sound device is not usable.");
    w.Prepare(-1, -1);
    w.show();
    QApplication::processEvents();
    auto* said = w.findChild<QLabel*>("lblNoSoundDevice");
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->isVisible());
    EXPECT_EQ(said->text(), "The sound device is not usable.");
    QWidget* page = w.findChild<QWidget*>("2");
    ASSERT_NE(page, nullptr);
    for (QWidget* c : page->findChildren<QWidget*>()) {
        if (!c->isVisible() || c->parentWidget() != page) continue;
        EXPECT_TRUE(page->rect().contains(c->geometry()))
            << c->objectName().toStdString() << " leaves the page";
    }
    w.SetSoundProblem({});
    EXPECT_FALSE(said->isVisible());
}

}  // namespace
