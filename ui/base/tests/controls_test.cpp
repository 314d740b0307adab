// The picture buttons, the tree view's extra mouse event and the pictures
// drawn at the screen's pixel ratio.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTreeWidgetItem>

#include "uibase/JxControls.h"
#include "uibase/Pictures.h"

namespace {

using ombrix::ui::JxImageButton;
using ombrix::ui::JxInvertButton;
using ombrix::ui::JxTreeViewEx;

// A 16x16 picture in one solid colour. Each state gets its own colour, so one pixel is enough to
// tell which picture a label shows.
QPixmap Filled(Qt::GlobalColor c) {
    QPixmap p(16, 16);
    p.fill(c);
    return p;
}

// Reads pixel (1,1) of the label's current pixmap. With Filled pictures every pixel is the fill
// colour, so this names the picture on show.
QColor ShownColour(const QLabel& l) {
    return l.pixmap().toImage().pixelColor(1, 1);
}

// Sends a mouse event at a point in widget coordinates, delivered at once. Press and double-click
// events carry the button as held. A release carries Qt::NoButton, since the button is already up
// when a real release arrives.
void Mouse(QWidget& w, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent e(type, QPointF(at), w.mapToGlobal(QPointF(at)), button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &e);
}

// Each case presses at (4,4) and then releases at a different point: on the button, to its right,
// or above it (y = -3). Only the release on the button should show Enter and fire clicked once.
// The other two should show Up with no click.
TEST(JxImageButton, ReleaseInsideShowsEnterOutsideShowsUp) {
    struct Case {
        QPoint release;
        JxImageButton::Shown expected;
    };
    for (const Case& c :
         {Case{{4, 4}, JxImageButton::Shown::Enter}, Case{{40, 4}, JxImageButton::Shown::Up},
          Case{{4, -3}, JxImageButton::Shown::Up}}) {
        // A fresh button and spy for each case, so clicks and state from one case cannot carry
        // into the next.
        JxImageButton b;
        b.SetBmpUp(Filled(Qt::red));
        b.SetBmpEnter(Filled(Qt::green));
        b.SetBmpDown(Filled(Qt::blue));
        QSignalSpy clicks(&b, &JxImageButton::clicked);
        Mouse(b, QEvent::MouseButtonPress, {4, 4});
        // While the mouse is held down the Down picture (blue) shows, wherever the release will
        // land.
        EXPECT_EQ(b.CurrentBmp(), JxImageButton::Shown::Down);
        EXPECT_EQ(ShownColour(b), QColor(Qt::blue));
        Mouse(b, QEvent::MouseButtonRelease, c.release);
        EXPECT_EQ(b.CurrentBmp(), c.expected);
        // Only the release over the button counts as a click; releasing elsewhere only drops back
        // to Up.
        EXPECT_EQ(clicks.count(), c.expected == JxImageButton::Shown::Enter ? 1 : 0);
    }
}

// Setting the picture of the state on show replaces the visible pixmap at once. Setting another
// state's picture only stores it until that state is shown.
TEST(JxImageButton, NewPictureForTheShownStateShowsAtOnce) {
    JxImageButton b;
    b.SetBmpUp(Filled(Qt::red));
    EXPECT_EQ(ShownColour(b), QColor(Qt::red));
    b.SetBmpEnter(Filled(Qt::green));  // not shown: no change
    EXPECT_EQ(ShownColour(b), QColor(Qt::red));
    b.SetBmpUp(Filled(Qt::yellow));
    EXPECT_EQ(ShownColour(b), QColor(Qt::yellow));
}

// Setting the current state again does nothing. A change first asks the StateChanging hook, and a
// refusal keeps the state, the picture and the signals unchanged. An allowed change swaps the
// picture and sends stateChanged with the new state.
TEST(JxInvertButton, StateChangesFireEventsAndCanBeRefused) {
    JxInvertButton b;
    b.SetBmpOn(Filled(Qt::green));
    b.SetBmpOff(Filled(Qt::red));
    EXPECT_EQ(b.GetState(), JxInvertButton::isOn);
    EXPECT_EQ(ShownColour(b), QColor(Qt::green));
    QSignalSpy changed(&b, &JxInvertButton::stateChanged);

    b.SetState(JxInvertButton::isOn);  // same value: nothing
    EXPECT_EQ(changed.count(), 0);

    bool allow = false;
    int asked = 0;
    // The hook runs before each change and decides it through canDo. The test counts the calls to
    // prove a refused change still asks.
    b.SetOnStateChanging([&](JxInvertButton::State, bool& canDo) {
        ++asked;
        canDo = allow;
    });
    b.SetState(JxInvertButton::isOff);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(b.GetState(), JxInvertButton::isOn);
    EXPECT_EQ(ShownColour(b), QColor(Qt::green));
    EXPECT_EQ(changed.count(), 0);

    allow = true;
    // Now allowed: state, picture and signal all follow. The signal carries the enum as an int,
    // and isOff is 1.
    b.SetState(JxInvertButton::isOff);
    EXPECT_EQ(b.GetState(), JxInvertButton::isOff);
    EXPECT_EQ(ShownColour(b), QColor(Qt::red));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toInt(), JxInvertButton::isOff);

    // A new BmpOff while off shows at once.
    b.SetBmpOff(Filled(Qt::blue));
    EXPECT_EQ(ShownColour(b), QColor(Qt::blue));
}

// Press then release gives clicked and then stateChanged(1) (On to Off). The double click gives
// clicked and flips back, stateChanged(0), with no extra press needed.
TEST(JxInvertButton, ClickFiresClickThenFlips) {
    JxInvertButton b;
    b.SetBmpOn(Filled(Qt::green));
    b.SetBmpOff(Filled(Qt::red));
    std::vector<std::string> order;
    QObject::connect(&b, &JxInvertButton::clicked, [&] { order.push_back("click"); });
    QObject::connect(&b, &JxInvertButton::stateChanged,
                     [&](int s) { order.push_back("state" + std::to_string(s)); });
    Mouse(b, QEvent::MouseButtonPress, {3, 3});
    Mouse(b, QEvent::MouseButtonRelease, {3, 3});
    Mouse(b, QEvent::MouseButtonDblClick, {3, 3});
    EXPECT_EQ(order, (std::vector<std::string>{"click", "state1", "click", "state0"}));
}

// A real double click arrives as press, release, double-click, release. mouseDownEx should fire
// for the press with doubleClick false and for the double-click with true, and not for either
// release.
TEST(JxTreeViewEx, DoubleClickReportsTwoPressesSecondFlagged) {
    JxTreeViewEx tree;
    tree.resize(200, 200);
    new QTreeWidgetItem(&tree, QStringList{"a"});
    tree.show();
    std::vector<bool> flags;
    QObject::connect(
        &tree, &JxTreeViewEx::mouseDownEx,
        [&](Qt::MouseButton, Qt::KeyboardModifiers, bool dbl, QPoint) { flags.push_back(dbl); });
    // A QTreeWidget receives its mouse events on its viewport, so the events go there and not to
    // the tree itself. The tree is shown first so the viewport has its size.
    QWidget* vp = tree.viewport();
    auto send = [&](QEvent::Type t) {
        QMouseEvent e(t, QPointF(10, 5), vp->mapToGlobal(QPointF(10, 5)), Qt::LeftButton,
                      t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(vp, &e);
    };
    send(QEvent::MouseButtonPress);
    send(QEvent::MouseButtonRelease);
    send(QEvent::MouseButtonDblClick);
    send(QEvent::MouseButtonRelease);
    EXPECT_EQ(flags, (std::vector<bool>{false, true}));
}

// Pictures are drawn at the pixel ratio asked for, not scaled up from 1x: a
// half-unit line is one sharp pixel column at 2x.
TEST(Pictures, DrawnAtThePixelRatio) {
    using ombrix::ui::Pictures;
    // A 4x2-unit white picture with a black stripe from x=1 to x=1.5. At ratio 2 that is 8x4
    // pixels, and the stripe covers exactly pixel column 2. Columns 1 and 3 stay white, which
    // proves the picture was drawn at 2x and not scaled up.
    const QByteArray svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='2' viewBox='0 0 4 2'>"
        "<rect width='4' height='2' fill='#ffffff'/><rect x='1' width='0.5' height='2' "
        "fill='#000000'/></svg>";
    const QPixmap sharp = Pictures::Render(svg, 2.0);
    EXPECT_EQ(sharp.size(), QSize(8, 4));
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
    EXPECT_EQ(sharp.deviceIndependentSize().toSize(), QSize(4, 2));
    const QImage img = sharp.toImage();
    EXPECT_EQ(img.pixelColor(2, 1), QColor(Qt::black));
    EXPECT_EQ(img.pixelColor(1, 1), QColor(Qt::white));
    EXPECT_EQ(img.pixelColor(3, 1), QColor(Qt::white));
    // Bytes that are not SVG give a null pixmap rather than a blank picture.
    EXPECT_TRUE(Pictures::Render("not a picture", 2.0).isNull());

    // The module's pictures keep their size on screen at any ratio.
    const QPixmap one = Pictures::Get("about_logo.png", 1.0);
    const QPixmap two = Pictures::Get("about_logo.png", 2.0);
    ASSERT_FALSE(one.isNull());
    EXPECT_EQ(two.devicePixelRatio(), 2.0);
    // Twice the pixels at ratio 2 but the same device-independent size, so layouts do not change
    // with the screen.
    EXPECT_EQ(two.size(), one.size() * 2);
    EXPECT_EQ(two.deviceIndependentSize(), one.deviceIndependentSize());
    // The program's icon is drawn for each size a desktop asks for.
    const QIcon icon = Pictures::Icon("ombrix.png");
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(256, 256)));
    // Drawn when asked, at the size asked, and the same again from a copy.
    EXPECT_EQ(icon.pixmap(QSize(256, 256)).size(), QSize(256, 256));
    const QImage small = icon.pixmap(QSize(16, 16)).toImage();
    EXPECT_EQ(small.size(), QSize(16, 16));
    // A copy of the icon draws the same 16x16 image as the original.
    EXPECT_EQ(QIcon(icon).pixmap(QSize(16, 16)).toImage(), small);
}

}  // namespace
