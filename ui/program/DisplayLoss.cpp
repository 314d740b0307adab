#include "DisplayLoss.h"

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstring>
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

QLoggingCategory::CategoryFilter gPreviousFilter = nullptr;
std::atomic<bool> gDefaultWarningsShown{true};

bool IsDefault(const char* category) {
    return category != nullptr && std::strcmp(category, "default") == 0;
}

// Those warnings are of the default category, which the user's logging rules
// may silence: it stays on for the handler, which shows its warnings only where
// the rules let it.
void Filter(QLoggingCategory* category) {
    if (gPreviousFilter) gPreviousFilter(category);
    if (!IsDefault(category->categoryName())) return;
    gDefaultWarningsShown = category->isWarningEnabled();
    category->setEnabled(QtWarningMsg, true);
}

void Handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const bool silenced =
        type == QtWarningMsg && IsDefault(context.category) && !gDefaultWarningsShown;
    if (gPrevious && !silenced) gPrevious(type, context, text);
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
    gPreviousFilter = QLoggingCategory::installFilter(Filter);
}

QuitOnDisplayLoss::~QuitOnDisplayLoss() {
    Disarm();
    QLoggingCategory::installFilter(gPreviousFilter);
    qInstallMessageHandler(gPrevious);
}

void QuitOnDisplayLoss::Disarm() {
    gQuit = nullptr;
}

}  // namespace ombrix::ui
