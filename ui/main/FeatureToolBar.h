// The row of tool buttons under each of the main window's tabs (pnlTool1..3):
// call details, recharge, SMS, add a friend and call back.
#pragma once

#include <QWidget>

#include "center/MainCommands.h"

namespace ombrix::ui {

class FeatureToolBar : public QWidget {
    Q_OBJECT
public:
    // copy 0 is the first tab's row; later copies add their number to the
    // buttons' names.
    FeatureToolBar(IMainCommands& commands, int copy, QWidget* parent);
    void ApplyHints();

private:
    int copy_;
};

}  // namespace ombrix::ui
