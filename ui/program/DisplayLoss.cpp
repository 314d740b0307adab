#include "DisplayLoss.h"

#include <QString>
#include <QtGlobal>
#include <thread>
#include <utility>

namespace ombrix::ui {
namespace {

QtMessageHandler gPrevious = nullptr;
// Set and read on the GUI thread only.
std::function<void()> gQuit;
std::thread::id gGuiThread;

// The start of both of Qt's warnings before it exits on a broken X connection
// (the event reader's and Xlib's I/O error handler's).
constexpr char16_t kBroken[] = u"The X11 connection broke";

void Handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (gPrevious) gPrevious(type, context, text);
    if (std::this_thread::get_id() != gGuiThread || !gQuit ||
        !text.startsWith(QStringView(kBroken)))
        return;
    // Once: the end below may itself meet the broken connection.
    auto quit = std::exchange(gQuit, nullptr);
    quit();
}

}  // namespace

QuitOnDisplayLoss::QuitOnDisplayLoss(std::function<void()> quit) {
    gGuiThread = std::this_thread::get_id();
    gQuit = std::move(quit);
    gPrevious = qInstallMessageHandler(Handler);
}

QuitOnDisplayLoss::~QuitOnDisplayLoss() {
    Disarm();
    qInstallMessageHandler(gPrevious);
}

void QuitOnDisplayLoss::Disarm() {
    gQuit = nullptr;
}

}  // namespace ombrix::ui
