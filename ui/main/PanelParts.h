// Small builders the main window's pages share.
#pragma once

#include <QString>
#include <QWidget>

#include "uibase/Forms.h"
#include "uibase/JxControls.h"

namespace ombrix::ui {

// A named panel; with style, that style sheet on it alone.
inline QWidget* MakePanel(QWidget* parent, const char* name, const char* style = nullptr) {
    auto* w = Named(new QWidget(parent), name);
    if (style) {
        w->setAttribute(Qt::WA_StyledBackground);
        w->setStyleSheet(QString("#%1 { %2 }").arg(name, style));
    }
    return w;
}

// A named clickable label showing plain text.
inline ClickLabel* ClickableLabel(QWidget* parent, const char* name) {
    auto* l = Named(new ClickLabel(parent), name);
    l->setTextFormat(Qt::PlainText);
    return l;
}

}  // namespace ombrix::ui
