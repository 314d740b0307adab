/*
 * Builds one row of five picture buttons from tables indexed in parallel. The add-friend button
 * calls AddFriend(0); each of the other four opens the web page named by its key. The copy number
 * goes into the panel's name and the buttons' names, so several rows can exist at once and
 * ApplyHints finds only its own buttons by name.
 */
#include "FeatureToolBar.h"

#include <QHBoxLayout>
#include <string>

#include "uibase/Forms.h"
#include "uibase/JxControls.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

constexpr int kButtons = 5;
// Entry i of each table belongs to button i; the empty page key at the add-friend index is never
// read.
const char* const kNames[kButtons] = {"btnBalance_CallDetial", "btnBalance_Recharge", "btnSendSMS",
                                      "btnAddFriend", "btnLinkUP"};
const char* const kPictures[kButtons] = {"buttonCDR", "buttonAddMoney", "buttonSendSMS",
                                         "buttonAddFriend", "buttonCB"};
const char* const kPages[kButtons] = {"cdr", "recharge", "sms", "", "callback"};
const int kHints[kButtons] = {5004, 5002, 5006, 5001, 5028};
constexpr int kAddFriend = 3;

// Copy 0 gives "btnSendSMS" and copy 1 gives "btnSendSMS1".
QString ButtonName(int index, int copy) {
    QString name = kNames[index];
    if (copy > 0) name += QString::number(copy);
    return name;
}

}  // namespace

FeatureToolBar::FeatureToolBar(IMainCommands& commands, int copy, QWidget* parent)
    : QWidget(parent), copy_(copy) {
    // Copy 1 gives "pnlTool2".
    const QString name = QString("pnlTool%1").arg(copy + 1);
    setObjectName(name);
    setAttribute(Qt::WA_StyledBackground);
    // The selector matches only this panel's own name, so the background and border do not reach
    // the buttons.
    setStyleSheet(QString("#%1 { background: #e8eef5; border-top: 1px solid #c8d4e0; }").arg(name));
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(4, 2, 4, 2);
    l->setSpacing(2);
    for (int i = 0; i < kButtons; ++i) {
        auto* b = new BmpButton(this);
        b->setObjectName(ButtonName(i, copy));
        b->LoadPictures(kPictures[i]);
        l->addWidget(b);
        if (i == kAddFriend) {
            // commands is captured by reference, so it must outlive this row.
            connect(b, &QAbstractButton::clicked, this, [&commands] { commands.AddFriend(0); });
        } else {
            // The page is copied into a std::string so that each lambda holds its own key.
            const std::string page = kPages[i];
            connect(b, &QAbstractButton::clicked, this,
                    [&commands, page] { commands.OpenWebPage(page); });
        }
    }
    l->addStretch(1);
}

void FeatureToolBar::ApplyHints() {
    for (int i = 0; i < kButtons; ++i) {
        // findChild searches by name; a button that cannot be found gets no tooltip.
        if (auto* b = findChild<QWidget*>(ButtonName(i, copy_))) b->setToolTip(Tr(kHints[i]));
    }
}

}  // namespace ombrix::ui
