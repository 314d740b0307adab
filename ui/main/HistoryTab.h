// The call-history tab (tabCallHistroy): the history tree, its legend and
// the tool buttons under it.
#pragma once

#include <QWidget>

#include "center/MainCommands.h"

class QLabel;

namespace ombrix::ui {

class FeatureToolBar;
class HistoryTree;

class HistoryTab : public QWidget {
    Q_OBJECT
public:
    HistoryTab(IMainCommands& commands, QWidget* parent = nullptr);

    void ApplyCaptions();
    void ApplyHints();
    ombrix::ui::HistoryTree& Tree() { return *tree_; }

private:
    ombrix::ui::HistoryTree* tree_;
    QLabel* lblLegendCallout_;
    QLabel* lblLegendCallin_;
    FeatureToolBar* tools_;
};

}  // namespace ombrix::ui
