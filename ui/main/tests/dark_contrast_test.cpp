// The login page under a dark desktop palette, measured on its rendered pixels:
// every text (the logo's word too) at least 4.5:1 against what is behind it, the
// check mark and the boxes' edges at least 3:1, and the page itself dark like the
// rest of the theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include "WelcomePage.h"
#include "lang/LangStrings.h"
#include "testsupport/Contrast.h"
#include "uibase/ReviewTheme.h"

namespace {

using namespace ombrix::ui;

using testsupport::Background;
using testsupport::InkContrast;

class DarkLoginPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        QApplication::setPalette(DarkPalette());
        ombrix::LanguageStrings().SetLines({"1803=Number or alias", "1804=Password",
                                            "1806=Save password", "1809=Sign up",
                                            "1810=Forgot your password?"});
    }
};

TEST_F(DarkLoginPage, TextsLinksTheLogoTheCheckMarkAndTheBoxEdgesReadOnTheDarkPage) {
    WelcomePage page;
    page.ApplyCaptions();
    page.Fill("alice", "secret", true, true);
    page.resize(320, 480);
    page.show();
    QApplication::processEvents();
    const QImage shot = page.grab().toImage();
    const qreal dpr = shot.devicePixelRatio();
    auto inPage = [&](QWidget* w, QRect r) {
        const QRect at(w->mapTo(&page, r.topLeft()), r.size());
        return QRect((at.topLeft() * dpr), (at.size() * dpr));
    };

    // Its margin, top and bottom: the page follows the theme.
    EXPECT_LT(Background(shot, QRect(2, 2, 12, 8)).lightness(), 100);
    EXPECT_LT(Background(shot, QRect(2, shot.height() - 10, 12, 8)).lightness(), 100);
    for (const char* name : {"lblTarvID", "lblPasswd", "lblForgotPasswd", "lblRegisterNew"}) {
        SCOPED_TRACE(name);
        auto* label = page.findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr);
        ASSERT_FALSE(label->text().isEmpty());
        EXPECT_GE(InkContrast(shot, inPage(label, label->rect())), 4.5);
    }

    auto* box = page.findChild<QCheckBox*>("cbxSavePasswd");
    ASSERT_TRUE(box->isChecked());
    QStyleOptionButton option;
    option.initFrom(box);
    option.state |= QStyle::State_On;
    option.text = box->text();
    const QRect mark = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    const QRect caption = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    // Inside the indicator's frame: the mark against the indicator's own fill.
    EXPECT_GE(InkContrast(shot, inPage(box, mark.adjusted(3, 3, -3, -3))), 3.0) << "check mark";
    EXPECT_GE(InkContrast(shot, inPage(box, caption)), 4.5) << "its caption";

    // The logo is drawn for light pages: its word must read here too.
    auto* logo = page.findChild<QLabel*>("imgLoginLogo");
    ASSERT_NE(logo, nullptr);
    const QSize size = logo->pixmap().deviceIndependentSize().toSize();
    ASSERT_FALSE(size.isEmpty());
    const QRect drawn =
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, logo->contentsRect());
    // The word fills the right part of the 160x60 drawing.
    const QRect word(drawn.x() + size.width() * 52 / 160, drawn.y() + size.height() * 16 / 60,
                     size.width() * 90 / 160, size.height() * 26 / 60);
    EXPECT_GE(InkContrast(shot, inPage(logo, word)), 4.5) << "the logo word";

    // The number and password boxes show their edge against the page (3:1).
    for (const char* name : {"edtUserAlias", "edtPasswd"}) {
        SCOPED_TRACE(name);
        auto* edit = page.findChild<QWidget*>(name);
        ASSERT_NE(edit, nullptr);
        const int h = edit->height();
        const QColor outside = Background(shot, inPage(edit, QRect(-5, h / 2 - 2, 3, 4)));
        const QRect edge = inPage(edit, QRect(0, 3, 2, h - 6)).intersected(shot.rect());
        double best = 1;
        for (int y = edge.top(); y <= edge.bottom(); ++y)
            for (int x = edge.left(); x <= edge.right(); ++x)
                best = std::max(best, testsupport::Contrast(shot.pixelColor(x, y), outside));
        EXPECT_GE(best, 3.0);
    }
}

}  // namespace
