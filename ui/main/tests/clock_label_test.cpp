// The screen's clock: a new time repaints the label alone, and it looks as a
// plain label over the screen's gradient does, also after the screen changes.
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <memory>

#include "ClockLabel.h"
#include "PanelParts.h"

namespace {

using namespace ombrix::ui;

constexpr const char* kScreenStyle =
    "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e9f2dc, stop:1 #cfe0b8);"
    " border: 1px solid #0d2238; border-radius: 4px;";
constexpr const char* kClockStyle = "color: #16324f; border: none; background: transparent;";

// The phone panel's screen in small: a status text on the left, the clock on the right.
struct Screen {
    std::unique_ptr<QWidget> panel;
    QLabel* clock = nullptr;

    template <class Clock>
    static Screen Make() {
        Screen s;
        s.panel.reset(MakePanel(nullptr, "pnlScreen", kScreenStyle));
        auto* status = new QLabel("Ready", s.panel.get());
        status->setStyleSheet(
            "color: #16324f; font-weight: bold; border: none;"
            " background: transparent;");
        s.clock = new Clock(s.panel.get());
        s.clock->setStyleSheet(kClockStyle);
        auto* grid = new QGridLayout(s.panel.get());
        grid->setContentsMargins(6, 3, 6, 3);
        grid->addWidget(status, 0, 0);
        grid->addWidget(s.clock, 0, 1, Qt::AlignRight);
        s.panel->resize(260, 40);
        s.panel->show();
        return s;
    }
};

void Show(Screen& s, const QString& text) {
    if (auto* clock = dynamic_cast<ClockLabel*>(s.clock))
        clock->SetTime(text);
    else
        s.clock->setText(text);
}

// Counts the paints and layout requests a widget receives.
struct EventCount : QObject {
    int paints = 0;
    int layouts = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        if (e->type() == QEvent::LayoutRequest) ++layouts;
        return false;
    }
};

TEST(ClockLabel, LooksLikeAPlainLabelOverTheScreenAsTheScreenChanges) {
    Screen plain = Screen::Make<QLabel>();
    Screen clock = Screen::Make<ClockLabel>();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(clock.panel.get()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(plain.panel.get()));
    // Each step changes what lies beneath the clock: the gradient stretches with
    // the screen's height, and a new style sheet paints it anew.
    struct Step {
        const char* time;
        QSize size;
        const char* style;
    };
    for (const Step& step :
         {Step{"09:41:07", {260, 40}, nullptr}, Step{"09:41:08", {300, 90}, nullptr},
          Step{"Talking 00:00:01", {300, 90}, nullptr},
          Step{"23:59:59", {300, 90}, "background: #204060;"}}) {
        for (Screen* s : {&plain, &clock}) {
            s->panel->resize(step.size);
            if (step.style) s->panel->setStyleSheet(QString("#pnlScreen { %1 }").arg(step.style));
            Show(*s, step.time);
        }
        // Both screens lay out again after the change; then they must match.
        const auto same = [&] {
            return plain.panel->grab().toImage() == clock.panel->grab().toImage();
        };
        EXPECT_TRUE(QTest::qWaitFor(same, 2000)) << step.time;
    }
}

TEST(ClockLabel, ANewTimeRepaintsTheClockAloneAndTheSameTimeNothing) {
    Screen s = Screen::Make<ClockLabel>();
    auto* clock = static_cast<ClockLabel*>(s.clock);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.panel.get()));
    EventCount screen;
    EventCount label;
    s.panel->installEventFilter(&screen);
    clock->installEventFilter(&label);
    // The first time sizes the clock: the screen is laid out and painted once.
    clock->SetTime("10:00:00");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return screen.layouts > 0 && screen.paints > 0 && label.paints > 0; }, 2000));
    screen.paints = screen.layouts = 0;
    label.paints = 0;
    for (const char* time : {"10:00:01", "10:00:02", "10:11:18"}) {
        const int before = label.paints;
        clock->SetTime(time);
        EXPECT_TRUE(QTest::qWaitFor([&] { return label.paints > before; }, 2000)) << time;
        EXPECT_EQ(s.clock->text(), time);
    }
    EXPECT_EQ(screen.paints, 0) << "the screen beneath was painted again";
    EXPECT_EQ(screen.layouts, 0) << "the screen was laid out again";

    const int before = label.paints;
    clock->SetTime("10:11:18");
    // A repaint elsewhere on the screen is the mark: a repaint the clock had
    // scheduled would come in the same pass.
    s.panel->update(s.panel->rect().adjusted(0, 0, -s.panel->width() + 1, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.paints > 0; }, 2000));
    EXPECT_EQ(label.paints, before);
}

}  // namespace
