/*
 * Fetches translated strings by id, fills their %s and %d slots, applies the language's font and
 * tells windows the language changed.
 */
#include "uibase/UiText.h"

#include <QApplication>
#include <QEvent>

#include <QFont>
#include <QWidget>

#include "lang/LangStrings.h"

namespace ombrix::ui {

QString Tr(std::int32_t id) {
    return QString::fromStdString(ombrix::GetLangStr(id));
}

// Each %s or %d takes the next argument in order, %% gives one %, and any other % stays as
// written. For example, "Sent %d of %s (100%%)" with {"3","5"} becomes "Sent 3 of 5 (100%)". A
// slot left without an argument becomes nothing.
QString TrFormat(std::int32_t id, std::initializer_list<QString> args) {
    QString text = Tr(id);
    QString out;
    auto next = args.begin();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size()) {
            const QChar c = text[i + 1];
            if (c == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            if (c == u's' || c == u'd') {
                if (next != args.end()) out += *next++;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void ApplyLanguageFont(QWidget* w) {
    if (!w) return;
    const auto& table = ombrix::LanguageStrings();
    QFont font = w->font();
    // An empty name or a size of zero or less keeps the widget's own family or size.
    if (!table.UIFontName().empty()) font.setFamily(QString::fromStdString(table.UIFontName()));
    if (table.UIFontSize() > 0) font.setPointSize(table.UIFontSize());
    w->setFont(font);
    // Children inherit it; a fixed-font child keeps its own face.
    for (QWidget* child : w->findChildren<QWidget*>()) {
        // The hint property is compared in upper case, so "FixedFont" also counts.
        if (child->property("hint").toString().toUpper() == "FIXEDFONT") {
            QFont f = child->font();
            f.setFamily("DejaVu Sans Mono");
            child->setFont(f);
        }
    }
}

void AnnounceLanguageChange() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->parentWidget()) continue;  // reached through its parent
        QEvent e(QEvent::LanguageChange);
        QCoreApplication::sendEvent(w, &e);
    }
}

}  // namespace ombrix::ui
