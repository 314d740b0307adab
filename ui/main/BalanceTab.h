// The balance tab (tabBalance): the account's money and expiry date, asked
// for whenever the tab opens, and the tool buttons under it.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>

#include "center/MainCommands.h"
#include "dataserver/DataServerCalls.h"

class QLabel;

namespace ombrix::ui {

class FeatureToolBar;

class BalanceTab : public QWidget {
    Q_OBJECT
public:
    BalanceTab(IMainCommands& commands, QWidget* parent = nullptr);

    void ApplyCaptions();
    void ApplyHints();
    // Asks for the balance; the newest answer is shown when it arrives.
    void Query();
    void Clear();
    QString Text() const;

signals:
    // The balance could not be had: a line for the status strip.
    void failed(const QString& message);

private:
    IMainCommands& cmd_;
    QLabel* lblBalanceMoney_;
    QLabel* lblBalanceMoneyValue_;
    QLabel* image6_;
    QLabel* lblBalanceExpiry_;
    QLabel* lblBalanceExpiryValue_;
    FeatureToolBar* tools_;
    std::uint64_t seq_ = 0;
    // Answers asked for by this tab are dropped once it is gone.
    dataserver::AnswerGuard answers_;
};

}  // namespace ombrix::ui
