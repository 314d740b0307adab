/*
 * Builds the balance tab: a panel holding two rows of icon, caption and value above a
 * FeatureToolBar, with captions set by ApplyCaptions. Query asks IMainCommands for the balance and
 * stamps each request with a sequence number, so only the newest answer touches the labels. A zero
 * result shows the money and hides the expiry row; any other result shows "unknown" in both values
 * and emits failed.
 */
#include "BalanceTab.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "FeatureToolBar.h"
#include "PanelParts.h"
#include "WindowRules.h"
#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

BalanceTab::BalanceTab(IMainCommands& commands, QWidget* parent) : QWidget(parent), cmd_(commands) {
    setObjectName("tabBalance");
    auto* bl = new QVBoxLayout(this);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(0);
    auto* money = MakePanel(this, "RzPanel11");
    money->setBackgroundRole(QPalette::Base);
    money->setAutoFillBackground(true);
    auto* ml = new QGridLayout(money);
    ml->setContentsMargins(12, 12, 12, 12);
    auto* image5 = Named(new QLabel(money), "Image5");
    image5->setPixmap(Pictures::Get("tap_balance_on.bmp"));
    lblBalanceMoney_ = PlainLabel(money, "lblBalance_Money");
    lblBalanceMoneyValue_ = PlainLabel(money, "lblBalance_MoneyValue");
    lblBalanceMoneyValue_->setStyleSheet("font-weight: bold;");
    image6_ = Named(new QLabel(money), "Image6");
    image6_->setPixmap(Pictures::Get("tap_history_on.bmp"));
    lblBalanceExpiry_ = PlainLabel(money, "lblBalance_ExpiryDate");
    lblBalanceExpiryValue_ = PlainLabel(money, "lblBalance_ExpiryDateValue");
    ml->addWidget(image5, 0, 0);
    ml->addWidget(lblBalanceMoney_, 0, 1);
    ml->addWidget(lblBalanceMoneyValue_, 0, 2);
    ml->addWidget(image6_, 1, 0);
    ml->addWidget(lblBalanceExpiry_, 1, 1);
    ml->addWidget(lblBalanceExpiryValue_, 1, 2);
    // Column 2 takes the spare width for the values, and the empty row 2 stretches so the two rows
    // stay at the top.
    ml->setColumnStretch(2, 1);
    ml->setRowStretch(2, 1);
    // Stretch 1 gives the panel all spare height; the tool bar keeps its natural height.
    bl->addWidget(money, 1);
    tools_ = new FeatureToolBar(cmd_, 2, this);
    bl->addWidget(tools_);
}

void BalanceTab::ApplyCaptions() {
    lblBalanceMoney_->setText(Tr(2092));
    lblBalanceExpiry_->setText(Tr(2093));
}

void BalanceTab::ApplyHints() {
    tools_->ApplyHints();
}

void BalanceTab::Query() {
    // Two quick queries get seq 1 and 2; when the answer to 1 arrives, seq_ is already 2, so it is
    // dropped.
    const std::uint64_t seq = ++seq_;
    cmd_.QueryBalance(answers_.Wrap([this, seq](std::int32_t result, double balance, double) {
        if (seq != seq_) return;  // a newer query is on its way
        // Zero means success; the third value of the answer is not used here.
        if (result == 0) {
            lblBalanceMoneyValue_->setText(QString::fromStdString(FormatBalance(balance)));
            image6_->hide();
            lblBalanceExpiry_->hide();
            lblBalanceExpiryValue_->hide();
        } else {
            lblBalanceMoneyValue_->setText("unknown");
            lblBalanceExpiryValue_->setText("unknown");
            emit failed("get balance fail!");
        }
    }));
}

// Only the value texts are emptied; rows hidden by a successful query stay hidden.
void BalanceTab::Clear() {
    lblBalanceMoneyValue_->clear();
    lblBalanceExpiryValue_->clear();
}

// The money value as last set by Query, or empty after Clear.
QString BalanceTab::Text() const {
    return lblBalanceMoneyValue_->text();
}

}  // namespace ombrix::ui
