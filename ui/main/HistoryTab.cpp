/*
 * Lays out the call-history tab as a panel holding the history tree over a two-entry legend, with
 * a feature tool row under that panel. ApplyCaptions and ApplyHints pass the texts on to the tree
 * and the tool row.
 */
#include "HistoryTab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "FeatureToolBar.h"
#include "HistoryTree.h"
#include "PanelParts.h"
#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

HistoryTab::HistoryTab(IMainCommands& commands, QWidget* parent) : QWidget(parent) {
    setObjectName("tabCallHistroy");
    auto* hl = new QVBoxLayout(this);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(0);
    auto* panHistory = MakePanel(this, "panCallHistroy");
    auto* phl = new QVBoxLayout(panHistory);
    phl->setContentsMargins(0, 0, 0, 0);
    tree_ = new ombrix::ui::HistoryTree(panHistory);
    // The history controller is fetched each time it is needed, so it can change after login or
    // logout; commands must outlive this tab.
    tree_->SetController([&commands] { return commands.History(); });
    phl->addWidget(tree_, 1);
    auto* legend = new QHBoxLayout;
    legend->setContentsMargins(6, 2, 6, 2);
    auto* img1 = Named(new QLabel(panHistory), "Image1");
    img1->setPixmap(Pictures::Get("callhistory_callout.bmp"));
    lblLegendCallout_ = PlainLabel(panHistory, "lblLegendCallout");
    auto* img2 = Named(new QLabel(panHistory), "Image2");
    img2->setPixmap(Pictures::Get("callhistory_callinn.bmp"));
    lblLegendCallin_ = PlainLabel(panHistory, "lblLegendCallin");
    legend->addWidget(img1);
    legend->addWidget(lblLegendCallout_);
    legend->addSpacing(12);
    legend->addWidget(img2);
    legend->addWidget(lblLegendCallin_);
    legend->addStretch(1);
    phl->addLayout(legend);
    // Stretch 1 gives the panel all extra height, while the tool row keeps its own height.
    hl->addWidget(panHistory, 1);
    // Copy 1 names this row pnlTool2 with buttons suffixed "1", so its names are distinct from the
    // other tabs' rows.
    tools_ = new FeatureToolBar(commands, 1, this);
    hl->addWidget(tools_);
}

void HistoryTab::ApplyCaptions() {
    lblLegendCallout_->setText(Tr(2138));
    lblLegendCallin_->setText(Tr(2139));
    tree_->ApplyCaptions();
}

void HistoryTab::ApplyHints() {
    tools_->ApplyHints();
}

}  // namespace ombrix::ui
